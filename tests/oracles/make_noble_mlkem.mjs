// Writes ../data/crypto/oracles/noble-mlkem768.txt: ML-KEM-768 key pairs,
// encapsulations and decapsulations of random ciphertexts made by
// @noble/post-quantum (the exact version pinned in package.json) from
// random seeds. Run by hand after `npm ci` here; the tests read the
// committed output and need no node. Long outputs are kept as their
// SHA3-256 digests.
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem';
import { sha3_256 } from '@noble/hashes/sha3';

const hex = (b) => Buffer.from(b).toString('hex');

const records = ['# Made by tests/oracles/make_noble_mlkem.mjs with @noble/post-quantum 0.4.1.'];
for (let i = 0; i < 64; i++) {
  const seed = randomBytes(64), m = randomBytes(32), otherCt = randomBytes(1088);
  const { publicKey, secretKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);
  const again = ml_kem768.decapsulate(cipherText, secretKey);
  if (hex(again) !== hex(sharedSecret)) throw new Error('noble disagrees with itself');
  records.push([
    `Seed = ${hex(seed)}`,
    `Msg = ${hex(m)}`,
    `EkDigest = ${hex(sha3_256(publicKey))}`,
    `DkDigest = ${hex(sha3_256(secretKey))}`,
    `CtDigest = ${hex(sha3_256(cipherText))}`,
    `K = ${hex(sharedSecret)}`,
    `OtherCt = ${hex(otherCt)}`,
    `OtherK = ${hex(ml_kem768.decapsulate(otherCt, secretKey))}`,
  ].join('\n'));
}
writeFileSync(new URL('../data/crypto/oracles/noble-mlkem768.txt', import.meta.url), records.join('\n\n') + '\n');
