// Writes kdf.txt: the nested HMAC of the VMess key derivation computed
// with node's crypto, for keys and paths whose elements straddle the
// 64-byte block. Each line: key hex, path elements hex joined by ',', the
// 32-byte result hex.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const sha256 = (data) => crypto.createHash('sha256').update(data).digest();
// HMAC over any 64-byte-block hash `h`.
function hmacOver(h, key) {
  return (msg) => {
    let k = key.length > 64 ? h(key) : key;
    const block = Buffer.alloc(64);
    k.copy(block);
    const ipad = Buffer.from(block.map((b) => b ^ 0x36));
    const opad = Buffer.from(block.map((b) => b ^ 0x5c));
    return h(Buffer.concat([opad, h(Buffer.concat([ipad, msg]))]));
  };
}
function kdf(key, elems) {
  let h = hmacOver(sha256, Buffer.from('VMess AEAD KDF'));
  for (const e of elems) h = hmacOver(h, e);
  return h(key);
}
const rows = [];
const fill = (n, start) => Buffer.from(Array.from({ length: n }, (_, i) => (start + i * 7) & 0xff));
const cases = [
  [Buffer.alloc(16), [Buffer.from('AES Auth ID Encryption')]],
  [fill(16, 1), [Buffer.from('VMess Header AEAD Key'), fill(16, 3), fill(8, 5)]],
  [fill(16, 2), [Buffer.from('AEAD Resp Header Len IV'), fill(64, 9)]],
  [fill(16, 2), [Buffer.from('AEAD Resp Header Len IV'), fill(65, 9)]],
  [fill(16, 4), [fill(65, 11), fill(64, 13), fill(1, 15)]],
];
for (const [key, elems] of cases) {
  rows.push(`${key.toString('hex')} ${elems.map((e) => e.toString('hex')).join(',')} ${kdf(key, elems).toString('hex')}`);
}
fs.writeFileSync(path.join(__dirname, 'kdf.txt'), rows.join('\n') + '\n');
