// The requests of the native account API fake that carry no account token:
// the installation's signed envelopes on the anonymous paths, and the plain
// maintenance posts of the customer runtime. The customer runtime admission
// paths (DPoP, checked by fake.mjs) answer with runtime replies from here.
//
// An envelope is checked independently of the code under test: exactly its
// six members, version 1, base64url of the right lengths, a payload that is
// a JSON object with exactly the members of its operation, and both Ed25519
// signatures verified with node's crypto.verify over the five-item CBOR
// array, written out here byte by byte:
//   0x85, 0x78 len label, 0x78 len path, 0x58 0x20 installation key,
//   0x58 0x20 endpoint key, 0x58 0x20 SHA-256(payload)
// A refused request answers 400 {"error":"invalid_request"} and is logged as
// "refused:<why>".
import { createHash, createPublicKey, randomBytes, randomUUID, verify as cryptoVerify } from 'node:crypto';

const b64urlStrict = /^[A-Za-z0-9_-]*$/;
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const serviceLabels = ['Telvora anonymous service install proof v1', 'Telvora anonymous service endpoint proof v1'];
const runtimeLabels = ['Telvora anonymous runtime install proof v1', 'Telvora anonymous runtime controller proof v1'];
const common = ['version', 'operation_id', 'iat', 'exp'];
const operations = {
  'service-grant': {
    path: '/api/native/v1/anonymous/service-grant',
    labels: serviceLabels,
    members: ['registry_scope_sha256', 'product_release', 'admission_proof'],
  },
  reserve: {
    path: '/api/native/v1/anonymous/runtime/reserve',
    labels: runtimeLabels,
    members: ['registry_scope_sha256', 'controller_service_grant', 'target_public_key', 'join_intent_sha256',
      'start_nonce'],
  },
  commit: {
    path: '/api/native/v1/anonymous/runtime/commit',
    labels: runtimeLabels,
    members: ['reservation', 'target_commit', 'target_service_grant'],
  },
  renew: { path: '/api/native/v1/anonymous/runtime/renew', labels: runtimeLabels, members: ['lease', 'expected_sequence'] },
  release: {
    path: '/api/native/v1/anonymous/runtime/release',
    labels: runtimeLabels,
    members: ['proof', 'expected_sequence'],
  },
};

class Refusal extends Error {
  constructor(why) {
    super(why);
    this.answer = { status: 400, json: { error: 'invalid_request' } };
  }
}
const refuse = (why) => { throw new Refusal(why); };

function decode(text, size, what) {
  if (typeof text !== 'string' || !b64urlStrict.test(text)) refuse(what);
  const bytes = Buffer.from(text, 'base64url');
  if ((size !== undefined && bytes.length !== size) || bytes.toString('base64url') !== text) refuse(what);
  return bytes;
}

function textItem(text) {
  const bytes = Buffer.from(text, 'ascii');
  if (bytes.length < 24 || bytes.length > 255) refuse('label_length');
  return Buffer.concat([Buffer.from([0x78, bytes.length]), bytes]);
}
const bytesItem = (bytes) => Buffer.concat([Buffer.from([0x58, 0x20]), bytes]);

// The signing input of one proof, exactly as the account service builds it.
export function signingInput(label, path, installationKey, endpointKey, payloadDigest) {
  return Buffer.concat([Buffer.from([0x85]), textItem(label), textItem(path), bytesItem(installationKey),
    bytesItem(endpointKey), bytesItem(payloadDigest)]);
}

const rawPublicKey = (bytes) =>
  createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: bytes.toString('base64url') }, format: 'jwk' });

function noAuthorisation(req) {
  if (req.headers.authorization !== undefined || req.headers.dpop !== undefined) refuse('authorization');
  if (req.headers['content-type'] !== 'application/json') refuse('content-type');
  if (req.headers.accept !== 'application/json') refuse('accept');
}

function parseObject(raw, what) {
  let value;
  try {
    value = JSON.parse(raw.toString('utf8'));
  } catch {
    refuse(what);
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) refuse(what);
  return value;
}

function exactMembers(object, names, what) {
  const keys = Object.keys(object);
  if (keys.length !== names.length || !names.every((n) => keys.includes(n) && object[n] !== null)) refuse(what);
}

// Checks one envelope of `operation`; its payload is the checked body.
function checkEnvelope(operation, req, raw) {
  noAuthorisation(req);
  const op = operations[operation];
  const envelope = parseObject(raw, 'envelope');
  exactMembers(envelope, ['version', 'installation_public_key', 'endpoint_public_key', 'payload',
    'installation_signature', 'endpoint_signature'], 'envelope_members');
  if (envelope.version !== 1) refuse('version');
  const installationKey = decode(envelope.installation_public_key, 32, 'installation_public_key');
  const endpointKey = decode(envelope.endpoint_public_key, 32, 'endpoint_public_key');
  const payload = decode(envelope.payload, undefined, 'payload');
  if (payload.length < 1 || payload.length > 11000) refuse('payload_size');
  const installationSignature = decode(envelope.installation_signature, 64, 'installation_signature');
  const endpointSignature = decode(envelope.endpoint_signature, 64, 'endpoint_signature');
  const digest = createHash('sha256').update(payload).digest();
  const [installationLabel, endpointLabel] = op.labels;
  const installationInput = signingInput(installationLabel, op.path, installationKey, endpointKey, digest);
  const endpointInput = signingInput(endpointLabel, op.path, installationKey, endpointKey, digest);
  // 187 and 188 bytes for the service grant, at most 192 for the runtime.
  const sizes = operation === 'service-grant' ? [187, 188] : null;
  if (sizes ? installationInput.length !== sizes[0] || endpointInput.length !== sizes[1]
    : installationInput.length > 192 || endpointInput.length > 192)
    refuse('input_size');
  if (!cryptoVerify(null, installationInput, rawPublicKey(installationKey), installationSignature))
    refuse('installation_proof');
  if (!cryptoVerify(null, endpointInput, rawPublicKey(endpointKey), endpointSignature)) refuse('endpoint_proof');
  const body = parseObject(payload, 'payload_json');
  exactMembers(body, [...common, ...op.members], 'payload_members');
  if (body.version !== 1 || typeof body.operation_id !== 'string' || !uuid.test(body.operation_id))
    refuse('operation_id');
  return { claims: null, body, nonce: undefined };
}

// A plain maintenance post: no authorisation, a JSON object with an operation id.
function checkPlain(req, raw) {
  noAuthorisation(req);
  const body = parseObject(raw, 'json');
  if (typeof body.operation_id !== 'string' || !uuid.test(body.operation_id)) refuse('operation_id');
  return { claims: null, body, nonce: undefined };
}

const token = (prefix) => `${prefix}.${randomBytes(24).toString('base64url')}`;

// The normal 200 answer of a runtime operation to `body`.
function runtimeAnswer(operation, body) {
  const json = { version: 1, operation_id: body.operation_id };
  if (operation === 'reserve') json.reservation = token('rsv');
  else if (operation === 'commit' || operation === 'renew') json.lease = token('lse');
  else {
    const sequence = Number.isInteger(body.expected_sequence) ? body.expected_sequence + 1 : 1;
    Object.assign(json, {
      lease_id: randomUUID(),
      generation: 1,
      sequence,
      state: 'released',
      occupied_until_s: Math.floor(Date.now() / 1000) + 60,
    });
  }
  return { status: 200, json };
}

const route = (handle, check) => Object.assign(handle, { check });

// Adds the anonymous and runtime paths to `routes` (fake.mjs's table).
export function installAnonymousRoutes(routes) {
  routes['POST /api/native/v1/anonymous/service-grant'] = route(
    ({ body }) => ({ status: 200, json: { version: 1, operation_id: body.operation_id, grant: token('grant') } }),
    async (req, raw) => checkEnvelope('service-grant', req, raw));
  for (const operation of ['reserve', 'commit', 'renew', 'release']) {
    routes[`POST /api/native/v1/anonymous/runtime/${operation}`] = route(
      ({ body }) => runtimeAnswer(operation, body),
      async (req, raw) => checkEnvelope(operation, req, raw));
  }
  for (const operation of ['renew', 'release']) {
    routes[`POST /api/native/v1/runtime/${operation}`] = route(
      ({ body }) => runtimeAnswer(operation, body),
      async (req, raw) => checkPlain(req, raw));
  }
  // Admission keeps fake.mjs's token and proof checks; only the answer is the runtime's.
  for (const operation of ['reserve', 'commit'])
    routes[`POST /api/native/v1/runtime/${operation}`] = ({ body }) => runtimeAnswer(operation, body);
}
