// A fake of the native account API over HTTPS on 127.0.0.1 for the account
// service tests. Every request is checked with jose, independently of the
// code under test: the access token (RS256, against the issuer's published
// keys: iss, aud, exp), the DPoP proof (typ, ES256, embedded key, signature,
// htm, htu, iat, unique jti, ath, the body hash, the nonce in nonce mode), the
// proof key's thumbprint against cnf.jkt, and the body's request_id.
//
// Usage: node fake.mjs <cert.pem> <key.pem> <ca.pem> <issuer>
// Prints "LISTENING <api port> <control port>". The control port speaks plain
// HTTP on 127.0.0.1:
//   POST /reset              forget faults, held requests, the log and the mode
//   POST /config {json}      nonce: bool (require the current nonce),
//                            revokePending: n (202 "pending" n times, then 200)
//                            assignment: {seed, x, header, claims} (answer the
//                              assignment POST with a document signed by the
//                              Ed25519 key of seed/x, base64url: the header
//                              text and the claims with the request's
//                              request_id; the test mints both)
//                            serviceGrant: {seed, x, header, claims} (the same
//                              for the service grant POST, as its "grant")
//                            companies: n (list only the first n companies)
//   POST /faults [{...}]     answers for the next requests, one per request,
//                            in order (a fault with "path" waits for that path):
//                              status, error        {"error": error} with status
//                              json | raw           the body (object or text)
//                              headers [[k, v]]     extra answer headers
//                              size n               a 200 body of exactly n bytes
//                              extra name           the normal answer plus a member
//                              wrongId              the normal answer, another request_id
//                              set {..} | drop [..] the normal answer with members replaced
//                                                   or left out
//                              restatus n           the normal answer with status n
//                              hold                 keep the request until /release
//   GET  /body               the checked body (an anonymous request: its payload)
//                            of the last request that passed its checks, as JSON
//   GET  /log                one line per request: "METHOD PATH VERDICT NONCE"
//                            (VERDICT "ok" or "refused:<why>", NONCE "-" for none)
//   GET  /held               answers once a held request has arrived
//   POST /release            answers every held request
//
// Paths are a table of path -> handler (the `routes` object below); a handler
// gets the checked request and returns {status, json}. A handler with a
// `check` of its own is checked by it instead (anonymous.mjs: the paths
// without an account token). The contexts GET lists
// the private context and two companies; the display-profile POST answers for
// any of them (403 "unknown_context" for another).
import { readFileSync } from 'node:fs';
import { createServer as createHttpsServer, get as httpsGet } from 'node:https';
import { createServer as createHttpServer } from 'node:http';
import { createHash, createPrivateKey, randomBytes, randomUUID, sign as cryptoSign } from 'node:crypto';
import { jwtVerify, EmbeddedJWK, calculateJwkThumbprint, createLocalJWKSet } from 'jose';
import { installAnonymousRoutes } from './anonymous.mjs';

const [certFile, keyFile, caFile, issuer] = process.argv.slice(2);
const ca = readFileSync(caFile);
const b64url = (buf) => Buffer.from(buf).toString('base64url');
const sha256 = (data) => b64url(createHash('sha256').update(data).digest());
const uuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let state;
function reset() {
  state = {
    nonceMode: false,
    nonce: b64url(randomBytes(32)),
    revokePending: 0,
    revokeCalls: 0,
    revocationPending: false,
    assignment: null,
    serviceGrant: null,
    faults: [],
    held: [],
    heldWaiters: [],
    log: [],
    jtis: new Set(),
    companies: Infinity,
  };
}
reset();

// The issuer's published keys, fetched on first use and again for an unknown key.
let jwks = null;
function fetchKeys() {
  return new Promise((resolve, reject) => {
    httpsGet(`${issuer}/protocol/openid-connect/certs`, { ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        try {
          resolve(createLocalJWKSet(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
        } catch (e) {
          reject(e);
        }
      });
    }).on('error', reject);
  });
}
async function verifyAccessToken(token) {
  const options = { issuer, audience: 'telvora-account-api', algorithms: ['RS256'], typ: 'at+jwt' };
  if (!jwks) jwks = await fetchKeys();
  try {
    return (await jwtVerify(token, jwks, options)).payload;
  } catch (e) {
    if (e.code !== 'ERR_JWKS_NO_MATCHING_KEY') throw e;
    jwks = await fetchKeys();
    return (await jwtVerify(token, jwks, options)).payload;
  }
}

class Refusal extends Error {}
const refuse = (why) => { throw new Refusal(why); };

// Checks one request; returns {claims, body} or throws a Refusal. A missing
// or stale nonce in nonce mode throws {challenge: true}.
async function check(req, raw, url) {
  const auth = req.headersDistinct.authorization ?? [];
  const dpop = req.headersDistinct.dpop ?? [];
  if (auth.length !== 1 || dpop.length !== 1) refuse('headers');
  const m = /^DPoP ([\x21-\x7e]+)$/.exec(auth[0]);
  if (!m) refuse('authorization');
  let claims;
  try {
    claims = await verifyAccessToken(m[1]);
  } catch (e) {
    refuse(`access_token:${e.code ?? e.message}`);
  }
  let proof;
  try {
    proof = await jwtVerify(dpop[0], EmbeddedJWK, { typ: 'dpop+jwt', algorithms: ['ES256'] });
  } catch (e) {
    refuse(`proof:${e.code ?? e.message}`);
  }
  const p = proof.payload;
  if (p.htm !== req.method) refuse('htm');
  if (p.htu !== `https://${req.headers.host}${url.pathname}`) refuse('htu');
  if (typeof p.iat !== 'number' || Math.abs(p.iat - Date.now() / 1000) > 60) refuse('iat');
  if (typeof p.jti !== 'string' || state.jtis.has(p.jti)) refuse('jti');
  state.jtis.add(p.jti);
  if (p.ath !== sha256(m[1])) refuse('ath');
  const digest = p['urn:telvora:request-sha256'];
  if (req.method === 'POST' ? digest !== sha256(raw) : digest !== undefined) refuse('request-sha256');
  if ((await calculateJwkThumbprint(proof.protectedHeader.jwk, 'sha256')) !== claims.cnf?.jkt) refuse('jkt');
  let body = null;
  if (req.method === 'POST') {
    if (req.headers['content-type'] !== 'application/json') refuse('content-type');
    try {
      body = JSON.parse(raw.toString('utf8'));
    } catch {
      refuse('json');
    }
    if (typeof body?.request_id !== 'string' || !uuidV4.test(body.request_id)) refuse('request_id');
  }
  if (state.nonceMode && p.nonce !== state.nonce) {
    const e = new Refusal('nonce');
    e.challenge = true;
    throw e;
  }
  return { claims, body, nonce: p.nonce };
}

// The companies every account belongs to, in id order.
const companies = [
  { id: '1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed', label: 'Company A', registry_available: true, revision: 3 },
  { id: '6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b', label: 'Company B', registry_available: false, revision: 7 },
];
// A 2 x 3 RGBA PNG, the avatar of every display profile.
const avatarPNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAYAAAC56t6BAAAAIUlEQVR42gXBgQkAIAgAsBWI4P_nprbBJkOYjNOUzrrvA0mhBigpoFvKAAAAAElFTkSuQmCC';

// The paths and their normal answers.
const routes = {
  'GET /api/native/v1/contexts': ({ claims }) => ({
    status: 200,
    json: {
      version: 1,
      principal_id: claims.sub,
      instance_jkt: claims.cnf.jkt,
      contexts: [
        { kind: 'private', id: claims.sub, label: 'Private', registry_available: true, revision: 1 },
        ...companies.slice(0, state.companies).map((c) => ({ kind: 'company', ...c })),
      ],
    },
  }),
  'POST /api/native/v2/display-profile': ({ claims, body }) => {
    const ctx = body.context;
    if (body.version !== 2 || Object.keys(body).length !== 3 || typeof ctx !== 'object' || ctx === null ||
        Object.keys(ctx).length !== 2)
      return { status: 400, json: { error: 'invalid_request' } };
    const company = companies.find((c) => ctx.kind === 'company' && c.id === ctx.id);
    if (!company && !(ctx.kind === 'private' && ctx.id === claims.sub))
      return { status: 403, json: { error: 'unknown_context' } };
    const sampled = Math.floor(Date.now() / 1000);
    return {
      status: 200,
      json: {
        version: 2,
        request_id: body.request_id,
        principal_id: claims.sub,
        instance_jkt: claims.cnf.jkt,
        context: { kind: ctx.kind, id: ctx.id },
        display: {
          name: 'Ada Example',
          company_name: company ? company.label : '',
          contact_email: 'ada@example.test',
          phone: '',
          show_contact: true,
          export_contact: false,
          email_confirmed: true,
        },
        avatar: { media_type: 'image/png', width: 2, height: 3, data_base64url: avatarPNG },
        company_logo: null,
        sampled_at_s: sampled,
        identity_verified_at_s: sampled - 86400,
      },
    };
  },
  'POST /api/native/v1/revoke': ({ body }) => {
    if (body.version !== 1 || !['instance', 'global'].includes(body.scope) || Object.keys(body).length !== 3)
      return { status: 400, json: { error: 'invalid_request' } };
    state.revokeCalls += 1;
    if (state.revokeCalls <= state.revokePending) {
      state.revocationPending = true;
      return { status: 202, json: { version: 1, request_id: body.request_id, state: 'pending' } };
    }
    state.revocationPending = false;
    return { status: 200, json: { version: 1, request_id: body.request_id, state: 'complete' } };
  },
};
const echo = ({ body }) => ({ status: 200, json: { version: 1, request_id: body.request_id } });
// A compact EdDSA document of `header` (text) and `claims` signed by the raw
// Ed25519 key `seed` with public half `x` (both base64url).
function signDocument({ seed, x }, header, claims) {
  const key = createPrivateKey({ key: { kty: 'OKP', crv: 'Ed25519', d: seed, x }, format: 'jwk' });
  const input = `${b64url(Buffer.from(header, 'utf8'))}.${b64url(Buffer.from(JSON.stringify(claims), 'utf8'))}`;
  return `${input}.${b64url(cryptoSign(null, Buffer.from(input, 'ascii'), key))}`;
}
// The answer carrying, as `member`, the document configured in `doc` for the
// request's request_id; the plain echo when none is configured.
function signedAnswer(doc, member, body) {
  if (!doc) return echo({ body });
  const claims = { ...doc.claims, request_id: body.request_id };
  return { status: 200, json: { version: 1, request_id: body.request_id, [member]: signDocument(doc, doc.header, claims) } };
}
routes['POST /api/native/v1/assignment'] = ({ body }) => signedAnswer(state.assignment, 'assignment', body);
for (const path of ['service-grant', 'presentation', 'runtime/reserve', 'runtime/commit'])
  routes[`POST /api/native/v1/${path}`] = echo;
routes['POST /api/native/v1/service-grant'] = ({ body }) => signedAnswer(state.serviceGrant, 'grant', body);
installAnonymousRoutes(routes);

function nextFault(path) {
  const i = state.faults.findIndex((f) => !f.path || f.path === path);
  return i < 0 ? null : state.faults.splice(i, 1)[0];
}

function send(res, status, body, headers = []) {
  const text = Buffer.isBuffer(body) ? body : Buffer.from(body ?? '', 'utf8');
  res.statusCode = status;
  res.setHeader('Content-Length', text.length);
  if (text.length) res.setHeader('Content-Type', 'application/json');
  for (const [k, v] of headers) res.appendHeader(k, v);
  res.end(text);
}

function padded(size, id) {
  const head = `{"version":1,"request_id":"${id ?? ''}","pad":"`;
  const tail = '"}';
  return head + 'p'.repeat(Math.max(0, size - head.length - tail.length)) + tail;
}

// The answer of a fault, or of the route when the fault only changes it.
function faultAnswer(fault, normal, body) {
  if (fault.size !== undefined) return { status: 200, raw: padded(fault.size, body?.request_id) };
  if (fault.status !== undefined) {
    let raw = fault.raw;
    if (raw === undefined && fault.json !== undefined) raw = JSON.stringify(fault.json);
    if (raw === undefined && fault.error !== undefined) raw = JSON.stringify({ error: fault.error });
    return { status: fault.status, raw: raw ?? '', headers: fault.headers };
  }
  const json = { ...normal.json, ...(fault.set ?? {}) };
  if (fault.extra) json[fault.extra] = 'x';
  if (fault.wrongId) json.request_id = randomUUID();
  for (const name of fault.drop ?? []) delete json[name];
  return { status: fault.restatus ?? normal.status, raw: JSON.stringify(json), headers: fault.headers };
}

async function serve(req, res) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const raw = Buffer.concat(chunks);
  const url = new URL(req.url, 'https://127.0.0.1');
  const key = `${req.method} ${url.pathname}`;
  const route = routes[key];
  const entry = { key, verdict: 'ok', nonce: '-' };
  state.log.push(entry);
  if (!route) return send(res, 404, JSON.stringify({ error: 'not_found' }));
  let checked;
  try {
    checked = await (route.check ?? check)(req, raw, url);
    entry.nonce = checked.nonce ?? '-';
    state.lastBody = checked.body ?? null;
  } catch (e) {
    if (!(e instanceof Refusal || e.answer)) throw e;
    entry.verdict = `refused:${e.message}`;
    if (e.answer) return send(res, e.answer.status, JSON.stringify(e.answer.json));
    if (e.challenge)
      return send(res, 401, JSON.stringify({ error: 'use_dpop_nonce' }), [['DPoP-Nonce', state.nonce]]);
    return send(res, 401, JSON.stringify({ error: 'invalid_dpop_proof' }));
  }
  const fault = nextFault(url.pathname);
  if (fault?.hold) {
    await new Promise((resolve) => {
      state.held.push(resolve);
      for (const w of state.heldWaiters.splice(0)) w();
    });
  }
  let answer;
  if (state.revocationPending && key !== 'POST /api/native/v1/revoke') {
    answer = { status: 409, json: { error: 'revocation_pending' } };
  } else {
    answer = route(checked);
  }
  if (fault) {
    const out = faultAnswer(fault, answer, checked.body);
    return send(res, out.status, out.raw, out.headers ?? []);
  }
  return send(res, answer.status, JSON.stringify(answer.json));
}

const api = createHttpsServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
  serve(req, res).catch((e) => {
    console.log('error', e.stack ?? e);
    if (!res.headersSent) send(res, 500, '');
  });
});

async function control(req, res) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  const reply = (status, body) => {
    res.writeHead(status, { 'Content-Type': 'text/plain', Connection: 'close' });
    res.end(body);
  };
  switch (`${req.method} ${req.url}`) {
    case 'POST /reset':
      for (const r of state.held) r();
      reset();
      return reply(200, 'ok\n');
    case 'POST /config': {
      const c = JSON.parse(text);
      if (c.nonce !== undefined) state.nonceMode = !!c.nonce;
      if (c.revokePending !== undefined) state.revokePending = c.revokePending;
      if (c.assignment !== undefined) state.assignment = c.assignment;
      if (c.serviceGrant !== undefined) state.serviceGrant = c.serviceGrant;
      if (c.companies !== undefined) state.companies = c.companies;
      return reply(200, 'ok\n');
    }
    case 'POST /faults':
      state.faults.push(...JSON.parse(text));
      return reply(200, 'ok\n');
    case 'GET /log':
      return reply(200, state.log.map((e) => `${e.key} ${e.verdict} ${e.nonce}\n`).join(''));
    case 'GET /body':
      return reply(200, JSON.stringify(state.lastBody ?? null));
    case 'GET /nonce':
      return reply(200, `${state.nonce}\n`);
    case 'GET /held':
      if (state.held.length) return reply(200, 'held\n');
      state.heldWaiters.push(() => reply(200, 'held\n'));
      return undefined;
    case 'POST /release':
      for (const r of state.held.splice(0)) r();
      return reply(200, 'ok\n');
    default:
      return reply(404, 'unknown\n');
  }
}
const controlServer = createHttpServer((req, res) => {
  control(req, res).catch((e) => {
    res.writeHead(400);
    res.end(`${e.message}\n`);
  });
});

await new Promise((resolve) => api.listen(0, '127.0.0.1', resolve));
await new Promise((resolve) => controlServer.listen(0, '127.0.0.1', resolve));
console.log(`LISTENING ${api.address().port} ${controlServer.address().port}`);
