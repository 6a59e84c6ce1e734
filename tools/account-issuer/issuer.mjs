// A real OpenID Connect issuer (npm oidc-provider 9) over HTTPS on 127.0.0.1
// for the account sign-in tests, configured as the account service's realm.
// Usage: node issuer.mjs <cert.pem> <key.pem>; prints "LISTENING <port>".
// The issuer is https://127.0.0.1:<port>/realms/telvora-stage. Interactions
// are approved at once (no login page). Outside the realm, GET
// /_test/require-nonce?on=1|0 switches the DPoP nonce requirement.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import express from 'express';
import Provider from 'oidc-provider';

const accountId = '5b0c2a4e-7f1d-4c3b-9a8e-2d6f4b1c3e5a';
let requireNonce = false;

const app = express();
const server = createServer({ cert: readFileSync(process.argv[2]), key: readFileSync(process.argv[3]) }, app);
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const port = server.address().port;
const issuer = `https://127.0.0.1:${port}/realms/telvora-stage`;

const signingKey = generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });

const provider = new Provider(issuer, {
  clients: [{
    client_id: 'telvora-stage-link',
    application_type: 'native',
    redirect_uris: ['http://127.0.0.1/telvora/oidc/callback'],
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    dpop_bound_access_tokens: true,
    id_token_signed_response_alg: 'RS256',
  }],
  jwks: { keys: [{ ...signingKey, kid: 'realm-key-1', use: 'sig', alg: 'RS256' }] },
  routes: {
    authorization: '/protocol/openid-connect/auth',
    token: '/protocol/openid-connect/token',
    jwks: '/protocol/openid-connect/certs',
  },
  cookies: { keys: [randomBytes(32).toString('hex')] },
  scopes: ['openid', 'profile', 'offline_access'],
  claims: { openid: ['sub', 'typ'], profile: ['name'] },
  conformIdTokenClaims: false,
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id, typ: 'ID' }) }),
  pkce: { required: () => true },
  features: {
    devInteractions: { enabled: false },
    userinfo: { enabled: false },
    dPoP: { enabled: true, nonceSecret: randomBytes(32), requireNonce: () => requireNonce },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => 'urn:telvora:account-api',
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({
        scope: 'telvora.account',
        audience: 'telvora-account-api',
        accessTokenFormat: 'jwt',
        jwt: { sign: { alg: 'RS256' } },
      }),
    },
  },
  extraTokenClaims: (ctx, token) => ({ typ: 'DPoP', azp: token.clientId }),
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  rotateRefreshToken: true,
  ttl: { AccessToken: 35, IdToken: 300, RefreshToken: 3600, AuthorizationCode: 60, Interaction: 300, Session: 3600, Grant: 3600 },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
});

// Approves every interaction: the account signs in and grants the sign-in's scopes.
app.get('/interaction/:uid', async (req, res, next) => {
  try {
    const details = await provider.interactionDetails(req, res);
    const grant = new provider.Grant({ accountId, clientId: details.params.client_id });
    grant.addOIDCScope('openid profile offline_access');
    grant.addResourceScope('urn:telvora:account-api', 'telvora.account');
    const grantId = await grant.save();
    await provider.interactionFinished(req, res, { login: { accountId }, consent: { grantId } },
      { mergeWithLastSubmission: false });
  } catch (e) {
    next(e);
  }
});
app.get('/_test/require-nonce', (req, res) => {
  requireNonce = req.query.on === '1';
  res.json({ requireNonce });
});
app.use('/realms/telvora-stage', provider.callback());
provider.on('server_error', (ctx, err) => console.log('server_error', err));
provider.on('grant.error', (ctx, err) => console.log('grant.error', err.message, err.error_description ?? ''));
provider.on('authorization.error', (ctx, err) => console.log('authorization.error', err.message, err.error_description ?? ''));
console.log(`LISTENING ${port}`);
