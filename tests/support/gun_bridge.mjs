// A gun bridge for tests: an HTTP/2 server over TLS (node's http2) that
// takes every POST to a path ending in "/Tun" as one gun stream and
// forwards it to a TCP target on 127.0.0.1. The request body is a run of
// gun frames (a 5-byte gRPC message header, the protobuf key 0x0A, the
// payload length as a varint, the payload); each frame's payload goes to
// the target, and what the target sends back travels in frames of the same
// form. Each request head and each accepted connection is logged, one line
// each, for the test to read.
// Usage: node gun_bridge.mjs PORT_FILE LOG_FILE CERT KEY TARGET_PORT
import fs from "node:fs";
import http2 from "node:http2";
import net from "node:net";

const [portFile, logFile, certFile, keyFile, targetPort] = process.argv.slice(2);

function log(fields) {
  fs.appendFileSync(logFile, fields.join("\t") + "\n");
}

function varint(n) {
  const out = [];
  while (n >= 0x80) {
    out.push((n & 0x7f) | 0x80);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return Buffer.from(out);
}

function encodeFrame(payload) {
  const len = varint(payload.length);
  const head = Buffer.alloc(6);
  head.writeUInt8(0, 0);
  head.writeUInt32BE(1 + len.length + payload.length, 1);
  head.writeUInt8(0x0a, 5);
  return Buffer.concat([head, len, payload]);
}

// Takes whole frames off the front of the bytes received so far: the
// payloads, and the bytes left for later. Null on a varint over 10 bytes.
function takeFrames(buf) {
  const payloads = [];
  let at = 0;
  for (;;) {
    if (buf.length - at < 7) break;
    let n = 0;
    let scale = 1;
    let i = at + 6;
    let done = false;
    for (let k = 0; k < 10 && i < buf.length; ++k, ++i) {
      const b = buf[i];
      n += (b & 0x7f) * scale;
      scale *= 128;
      if ((b & 0x80) === 0) {
        done = true;
        ++i;
        break;
      }
    }
    if (!done) {
      if (i - (at + 6) >= 10) return null;
      break;
    }
    if (buf.length - i < n) break;
    if (n > 0) payloads.push(buf.subarray(i, i + n));
    at = i + n;
  }
  return { payloads, rest: buf.subarray(at) };
}

const server = http2.createSecureServer({
  cert: fs.readFileSync(certFile),
  key: fs.readFileSync(keyFile),
});

server.on("session", () => log(["connection"]));

server.on("stream", (stream, headers) => {
  const path = headers[":path"] || "";
  const method = headers[":method"] || "";
  log([
    "stream",
    method,
    path,
    headers[":authority"] || "",
    headers["content-type"] || "",
    headers["user-agent"] || "",
    headers["te"] || "",
  ]);
  if (method !== "POST" || !path.endsWith("/Tun")) {
    stream.respond({ ":status": 404 });
    stream.end();
    return;
  }
  const target = net.createConnection({ host: "127.0.0.1", port: Number(targetPort) });
  let pending = Buffer.alloc(0);
  let responded = false;
  const respond = () => {
    if (responded || stream.destroyed) return;
    responded = true;
    stream.respond({ ":status": 200, "content-type": "application/grpc" }, { waitForTrailers: true });
  };
  stream.on("wantTrailers", () => stream.sendTrailers({ "grpc-status": "0" }));
  target.on("connect", respond);
  stream.on("data", (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    const taken = takeFrames(pending);
    if (!taken) {
      log(["problem", "gun: invalid frame length"]);
      stream.close(http2.constants.NGHTTP2_PROTOCOL_ERROR);
      target.destroy();
      return;
    }
    pending = taken.rest;
    for (const p of taken.payloads) {
      if (!target.write(p)) stream.pause();
    }
  });
  target.on("drain", () => stream.resume());
  stream.on("end", () => {
    if (pending.length) log(["problem", "stream ended inside a frame"]);
    target.end();
  });
  target.on("data", (chunk) => {
    respond();
    if (!stream.write(encodeFrame(chunk))) target.pause();
  });
  stream.on("drain", () => target.resume());
  target.on("end", () => {
    respond();
    if (!stream.destroyed) stream.end();
  });
  target.on("error", (e) => {
    log(["problem", "target: " + e.message]);
    if (!responded && !stream.destroyed) {
      responded = true;
      stream.respond({ ":status": 502 });
      stream.end();
    } else {
      stream.destroy();
    }
  });
  stream.on("error", () => target.destroy());
  stream.on("close", () => target.destroy());
});

server.listen(0, "127.0.0.1", () => {
  fs.writeFileSync(portFile + ".tmp", String(server.address().port));
  fs.renameSync(portFile + ".tmp", portFile);
});
