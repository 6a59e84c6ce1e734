// Proves the issuer harness with an independent client (npm openid-client and
// its DPoP support) before the companion's client runs against it: discovery,
// an authorization code sign-in with PKCE, a nonce and dpop_jkt (the browser's
// redirects followed here with a cookie jar), the code exchange and a refresh.
// Usage: NODE_EXTRA_CA_CERTS=ca.pem node crosscheck.mjs <issuer>
// Prints "CROSSCHECK OK <sub>" or "CROSSCHECK FAILED <reason>".
import { createHash } from 'node:crypto';
import * as client from 'openid-client';

const issuer = new URL(process.argv[2]);
const redirectUri = 'http://127.0.0.1:9/telvora/oidc/callback';

try {
  const config = await client.discovery(issuer, 'telvora-stage-link', undefined, client.None());
  const dpopKey = await client.randomDPoPKeyPair('ES256');
  const dpop = client.getDPoPHandle(config, dpopKey);
  const verifier = client.randomPKCECodeVerifier();
  const nonce = client.randomNonce();
  const state = client.randomState();
  const jwk = await crypto.subtle.exportKey('jwk', dpopKey.publicKey);
  const jkt = createHash('sha256')
    .update(JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y })).digest('base64url');
  let url = client.buildAuthorizationUrl(config, {
    redirect_uri: redirectUri, scope: 'openid profile offline_access telvora.account',
    code_challenge: await client.calculatePKCECodeChallenge(verifier), code_challenge_method: 'S256',
    nonce, state, dpop_jkt: jkt,
  }).href;
  const jar = new Map();
  for (let hops = 0; hops < 10 && !url.startsWith('http://127.0.0.1:9/'); hops++) {
    const cookie = [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
    const res = await fetch(url, { redirect: 'manual', headers: cookie ? { cookie } : {} });
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(';');
      const eq = pair.indexOf('=');
      jar.set(pair.slice(0, eq), pair.slice(eq + 1));
    }
    const location = res.headers.get('location');
    if (!location) throw new Error(`no redirect from ${url}: ${res.status}`);
    url = new URL(location, url).href;
  }
  const tokens = await client.authorizationCodeGrant(config, new URL(url), {
    pkceCodeVerifier: verifier, expectedNonce: nonce, expectedState: state,
  }, { redirect_uri: redirectUri }, { DPoP: dpop });
  if (tokens.token_type.toLowerCase() !== 'dpop') throw new Error(`token_type ${tokens.token_type}`);
  const sub = tokens.claims().sub;
  const renewed = await client.refreshTokenGrant(config, tokens.refresh_token, undefined, { DPoP: dpop });
  if (!renewed.access_token || renewed.refresh_token === tokens.refresh_token) throw new Error('no rotation');
  console.log(`CROSSCHECK OK ${sub}`);
} catch (e) {
  console.log(`CROSSCHECK FAILED ${e?.message ?? e} ${e?.cause?.error_description ?? ''}`);
}
