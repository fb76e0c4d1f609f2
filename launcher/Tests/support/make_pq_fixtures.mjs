// Writes the ML-DSA and hybrid-signature fixtures that the kpq tests check
// against, made with an independent FIPS 204 / RFC 8032 implementation (the
// pinned dev packages @noble/post-quantum and @noble/curves), so the tests
// need no Node at run time. From the repository root:
//   node launcher/Tests/support/make_pq_fixtures.mjs > launcher/Tests/LauncherUI/pq/fixtures/independent.txt
import { ml_dsa44, ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ed25519 } from '@noble/curves/ed25519.js';
import { readFileSync } from 'node:fs';

const hex = (b) => Buffer.from(b).toString('hex');
const text = (s) => new TextEncoder().encode(s);
const join = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
// Deterministic test bytes: no secret here is used outside the tests.
const bytes = (n, start, step) => Uint8Array.from({ length: n }, (_, i) => (start + i * step) & 0xff);

// The framed bytes every hybrid signature covers.
const framed = (alg, context, message) =>
  join(text('kestro-hybrid-sig-v1'), [0], text(alg), [0], text(context), [0], message);

const version = (name) => JSON.parse(readFileSync(new URL(`../../../node_modules/${name}/package.json`, import.meta.url))).version;
const lines = [
  `# ML-DSA and hybrid-signature fixtures made by @noble/post-quantum ${version('@noble/post-quantum')}`,
  `# and @noble/curves ${version('@noble/curves')}; regenerate with launcher/Tests/support/make_pq_fixtures.mjs.`,
];
const block = (kind, fields) => {
  lines.push('', `case ${kind}`);
  for (const [k, v] of Object.entries(fields)) lines.push(`${k} ${v}`);
};

// ML-DSA-44 key pairs from 32-byte seeds (FIPS 204 KeyGen_internal with ξ = seed).
for (const [start, step] of [[0, 1], [0x80, 3], [0xff, 0]]) {
  const seed = bytes(32, start, step);
  block('mldsa44-key', { seed: hex(seed), public: hex(ml_dsa44.keygen(seed).publicKey) });
}

// Tree-scheme ML-DSA-44 halves: hedged signing with the given randomness over the framed tree message.
for (const [tree, start] of [['4b825dc642cb6eb9a060e54bf8d69288fbee4904', 1], ['', 9],
                             ['a'.repeat(64), 0x41]]) {
  const seed = bytes(32, start, 5);
  const random = bytes(32, start + 100, 11);
  const message = framed('p256+mldsa44', 'kestro-launcher-tree', text(`kestro-tree-v1\n${tree}\n`));
  const { secretKey, publicKey } = ml_dsa44.keygen(seed);
  const signature = ml_dsa44.sign(message, secretKey, { extraEntropy: random });
  if (!ml_dsa44.verify(signature, message, publicKey)) throw new Error('ML-DSA-44 self-check failed');
  block('tree-sign', { seed: hex(seed), random: hex(random), tree: `"${tree}"`, framed: hex(message),
                       public: hex(publicKey), signature: hex(signature) });
}

// Release-scheme signatures: Ed25519 and ML-DSA-65 (hedged, given randomness) over the framed bytes.
const statement = '{"v":1,"kind":"kestro-app-bundle","namespace":"kestro","branch":"main"}';
const sums = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  Kestro-linux-x64.zip\n';
for (const [context, message, start] of [
  ['kestro-app-bundle-manifest-v1', text(statement), 3],
  ['kestro-app-source-release-v1', new Uint8Array(0), 17],
  ['kestro-launcher-release', text(`kestro-launcher-update\n412\n${sums}`), 29],
]) {
  const edSeed = bytes(32, start, 13);
  const pqSeed = bytes(32, start + 50, 7);
  const random = bytes(32, start + 200, 3);
  const m = framed('ed25519+mldsa65', context, message);
  const pq = ml_dsa65.keygen(pqSeed);
  const publicKey = join(ed25519.getPublicKey(edSeed), pq.publicKey);
  const signature = join(ed25519.sign(m, edSeed), ml_dsa65.sign(m, pq.secretKey, { extraEntropy: random }));
  block('release-sign', { 'ed25519-seed': hex(edSeed), 'mldsa65-seed': hex(pqSeed), random: hex(random),
                          context, message: hex(message), public: hex(publicKey), signature: hex(signature) });
}

process.stdout.write(lines.join('\n') + '\n');
