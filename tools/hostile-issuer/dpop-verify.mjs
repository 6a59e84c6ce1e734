// Verifies DPoP proofs with jose, independently of the code that made them.
// Usage: node dpop-verify.mjs <file with one proof per line>
// Prints one JSON line per proof: {ok, header, payload, thumbprint} or {ok:false, error}.
import { readFileSync } from 'node:fs';
import { jwtVerify, EmbeddedJWK, calculateJwkThumbprint } from 'jose';

const proofs = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
for (const proof of proofs) {
  try {
    const { payload, protectedHeader } = await jwtVerify(proof, EmbeddedJWK, {
      typ: 'dpop+jwt',
      algorithms: ['ES256'],
    });
    const thumbprint = await calculateJwkThumbprint(protectedHeader.jwk, 'sha256');
    console.log(JSON.stringify({ ok: true, header: protectedHeader, payload, thumbprint }));
  } catch (e) {
    console.log(JSON.stringify({ ok: false, error: String(e.code || e.message) }));
  }
}
