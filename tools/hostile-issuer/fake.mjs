// An OpenID Connect issuer fake for the account sign-in tests. It serves, per
// scenario, what a correct issuer never emits. The scenario is the first path
// segment: the issuer of scenario S is https://127.0.0.1:PORT/S/realms/telvora-stage.
// Usage: node fake.mjs <cert.pem> <key.pem>; prints "LISTENING <port>".
// GET /S/count answers {"count": <token requests of S>}.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { createHash, randomUUID } from 'node:crypto';
import {
  SignJWT, generateKeyPair, exportJWK, calculateJwkThumbprint, decodeProtectedHeader, decodeJwt,
} from 'jose';

const clientId = 'telvora-stage-link';
const subject = '3f2b8c1e-9d4a-4b7e-8f6a-1c2d3e4f5a6b';
const { privateKey, publicKey } = await generateKeyPair('RS256', { modulusLength: 2048, extractable: true });
const publicJwk = { ...(await exportJWK(publicKey)), kid: 'k1', use: 'sig', alg: 'RS256' };
const privateJwk = { ...(await exportJWK(privateKey)), kid: 'k1' };
const second = await generateKeyPair('RS256', { modulusLength: 2048, extractable: true });
const secondJwk = { ...(await exportJWK(second.publicKey)), kid: 'k2', use: 'sig', alg: 'RS256' };
const counts = new Map();
const certsCounts = new Map();

function json(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

function keySet(scn) {
  switch (scn) {
    case 'jwks_0': return { keys: [] };
    case 'jwks_17': return { keys: Array.from({ length: 17 }, (_, i) => ({ ...publicJwk, kid: i === 0 ? 'k1' : `k${i + 1}` })) };
    case 'jwks_dupkid': return { keys: [publicJwk, { ...publicJwk }] };
    case 'jwks_d': return { keys: [{ ...publicJwk, d: privateJwk.d }] };
    // "rotate": the second key appears from the second fetch on.
    case 'rotate': return { keys: (certsCounts.get(scn) ?? 0) > 1 ? [publicJwk, secondJwk] : [publicJwk] };
    default: return { keys: [publicJwk] };
  }
}

// "rotate": the first token request is signed with k1, later ones with k2.
function signer(scn) {
  if (scn === 'rotate' && (counts.get(scn) ?? 0) > 1) return { key: second.privateKey, kid: 'k2' };
  return { key: privateKey, kid: 'k1' };
}

async function tokens(scn, issuer, form, proof) {
  const { key, kid } = signer(scn);
  const now = Math.floor(Date.now() / 1000);
  const jkt = await calculateJwkThumbprint(decodeProtectedHeader(proof).jwk, 'sha256');
  const sub = scn === 'sub_upper' ? subject.toUpperCase() : subject;
  const atHeader = { alg: 'RS256', typ: 'at+jwt', kid };
  if (scn === 'extra_header') atHeader.cty = 'JWT';
  const atClaims = {
    iss: issuer, aud: 'telvora-account-api', sub, typ: 'DPoP', azp: clientId,
    scope: 'openid profile telvora.account', cnf: { jkt }, jti: randomUUID(),
    iat: scn === 'iat61' ? now + 61 : scn === 'iat60' ? now + 60 : now, exp: now + 300,
  };
  if (scn === 'nbf_null') atClaims.nbf = null;
  const access = await new SignJWT(atClaims).setProtectedHeader(atHeader).sign(key);
  const body = {
    access_token: access, token_type: scn === 'token_bearer' ? 'Bearer' : 'DPoP',
    refresh_token: 'rt-' + randomUUID(), expires_in: scn === 'expires_neg' ? -1 : 300,
  };
  if (form.get('grant_type') === 'authorization_code' || scn === 'refresh_with_id') {
    const digest = createHash('sha256').update(scn === 'at_hash_wrong' ? access + 'x' : access).digest();
    const idClaims = {
      iss: issuer, aud: clientId, sub, typ: 'ID', azp: clientId, iat: now, exp: now + 300,
      at_hash: digest.subarray(0, 16).toString('base64url'),
    };
    // The test passes the sign-in nonce as the code, so the fake can echo it.
    const nonce = form.get('code') ?? form.get('refresh_token_nonce');
    if (nonce) idClaims.nonce = scn === 'nonce_wrong' ? 'another-nonce' : nonce;
    body.id_token = await new SignJWT(idClaims).setProtectedHeader({ alg: 'RS256', kid }).sign(key);
  }
  return body;
}

const server = createServer({ cert: readFileSync(process.argv[2]), key: readFileSync(process.argv[3]) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    try {
      const url = new URL(req.url, 'https://127.0.0.1');
      const [, scn, ...rest] = url.pathname.split('/');
      const path = '/' + rest.join('/');
      const port = server.address().port;
      const issuer = `https://127.0.0.1:${port}/${scn}/realms/telvora-stage`;
      const ep = (name) => `${issuer}/protocol/openid-connect/${name}`;
      if (path === '/count') return json(res, 200, { count: counts.get(scn) ?? 0 });
      if (path === '/certs-count') return json(res, 200, { count: certsCounts.get(scn) ?? 0 });
      if (path === '/realms/telvora-stage/.well-known/openid-configuration') {
        const doc = {
          issuer, authorization_endpoint: ep('auth'), token_endpoint: ep('token'), jwks_uri: ep('certs'),
          response_types_supported: ['code'], subject_types_supported: ['public'],
          id_token_signing_alg_values_supported: ['RS256'],
        };
        if (scn === 'discovery_slash') doc.token_endpoint += '/';
        if (scn === 'discovery_host') doc.token_endpoint = doc.token_endpoint.replace('127.0.0.1', 'localhost');
        if (scn === 'discovery_302') return json(res, 302, {}, { Location: ep('auth') });
        return json(res, 200, doc);
      }
      if (path === '/realms/telvora-stage/protocol/openid-connect/certs') {
        certsCounts.set(scn, (certsCounts.get(scn) ?? 0) + 1);
        if (scn === 'jwks_500') return json(res, 500, { error: 'unavailable' });
        return json(res, 200, keySet(scn));
      }
      if (path === '/realms/telvora-stage/protocol/openid-connect/token' && req.method === 'POST') {
        counts.set(scn, (counts.get(scn) ?? 0) + 1);
        const form = new URLSearchParams(Buffer.concat(chunks).toString());
        const proof = req.headers['dpop'];
        if (typeof proof !== 'string') return json(res, 400, { error: 'invalid_dpop_proof' });
        const nonce = decodeJwt(proof).nonce;
        if (scn === 'nonce_retry' && nonce !== 'fake-nonce-1') {
          return json(res, 400, { error: 'use_dpop_nonce' }, { 'DPoP-Nonce': 'fake-nonce-1' });
        }
        if (scn === 'nonce_two') return json(res, 400, { error: 'use_dpop_nonce' }, { 'DPoP-Nonce': ['a1', 'b2'] });
        if (scn === 'nonce_403') return json(res, 403, { error: 'use_dpop_nonce' }, { 'DPoP-Nonce': 'fake-nonce-1' });
        if (scn === 'redirect_302') return json(res, 302, {}, { Location: ep('token') + '2' });
        return json(res, 200, await tokens(scn, issuer, form, proof));
      }
      json(res, 404, { error: 'not_found' });
    } catch (e) {
      json(res, 500, { error: String(e) });
    }
  });
});
server.listen(0, '127.0.0.1', () => console.log(`LISTENING ${server.address().port}`));
