// Writes ../data/crypto/oracles/noble-xchacha-poly1305.txt: XChaCha20-Poly1305
// and its 8-round form sealed by @noble/ciphers (the exact version pinned in
// package.json) over random keys, nonces and messages. Run by hand after
// `npm ci` here; the tests read the committed output and need no node.
//
// The 8-round form is noble's ChaCha8 under the RFC 8439 AEAD, keyed with
// HChaCha20 of the key and the first 16 nonce bytes, its 12-byte nonce four
// zero bytes and the last 8: the extended-nonce construction with fewer
// rounds in the keystream only.
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { _poly1305_aead, chacha8, hchacha, xchacha20poly1305 } from '@noble/ciphers/chacha';

const hex = (b) => Buffer.from(b).toString('hex');

// Little-endian words read byte by byte, whatever the host's order.
const words = (bytes) => {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = new Uint32Array(bytes.length / 4);
  for (let i = 0; i < out.length; i++) out[i] = view.getUint32(4 * i, true);
  return out;
};
const wordBytes = (w) => {
  const out = new Uint8Array(w.length * 4);
  const view = new DataView(out.buffer);
  w.forEach((x, i) => view.setUint32(4 * i, x, true));
  return out;
};
const SIGMA = words(new TextEncoder().encode('expand 32-byte k'));

const xchacha8poly1305 = (key, nonce, aad) => {
  const sub = new Uint32Array(8);
  hchacha(SIGMA, words(key), words(nonce.subarray(0, 16)), sub);
  const n12 = new Uint8Array(12);
  n12.set(nonce.subarray(16, 24), 4);
  return _poly1305_aead(chacha8)(wordBytes(sub), n12, aad);
};

const lengths = [0, 1, 15, 16, 63, 64, 65, 129, 1200, 5000];
const records = ['# Made by tests/oracles/make_noble.mjs with @noble/ciphers 1.3.0.'];
for (const rounds of [20, 8]) {
  for (const len of lengths) {
    for (const aadLen of len % 2 ? [0] : [0, 13]) {
      const key = randomBytes(32), nonce = randomBytes(24), aad = randomBytes(aadLen), pt = randomBytes(len);
      const cipher = rounds === 20 ? xchacha20poly1305(key, nonce, aadLen ? aad : undefined)
                                   : xchacha8poly1305(key, nonce, aadLen ? aad : undefined);
      const sealed = cipher.encrypt(pt);
      records.push([
        `Rounds = ${rounds}`,
        `Key = ${hex(key)}`,
        `Nonce = ${hex(nonce)}`,
        `AAD = ${hex(aad)}`,
        `Plaintext = ${hex(pt)}`,
        `Ciphertext = ${hex(sealed.subarray(0, len))}`,
        `Tag = ${hex(sealed.subarray(len))}`,
      ].join('\n'));
    }
  }
}
writeFileSync(new URL('../data/crypto/oracles/noble-xchacha-poly1305.txt', import.meta.url), records.join('\n\n') + '\n');
