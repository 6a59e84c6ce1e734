// An OPAQUE client we did not write (@serenity-kit/opaque, built on opaque-ke),
// driven one step per run by the companion's interop test:
//
//   node peer.mjs <step> key=value ...
//
// Messages travel as lower-case hex, client states as the library's strings.
// Output: one "key value" pair a line; a failed step prints "error <text>" and
// exits with status 1.
import * as opaque from "@serenity-kit/opaque";

await opaque.ready;

const args = Object.fromEntries(
  process.argv.slice(3).map((a) => {
    const i = a.indexOf("=");
    return [a.slice(0, i), a.slice(i + 1)];
  }),
);
const toB64 = (hex) => Buffer.from(hex, "hex").toString("base64url");
const toHex = (b64) => Buffer.from(b64, "base64url").toString("hex");
// Key stretching is the client's own business (the server never sees it); a small
// Argon2id keeps the test quick unless "ksf=iterations,memory,parallelism" names
// the one a test proves.
const [iterations, memory, parallelism] = (args.ksf || "1,1024,1").split(",").map(Number);
const keyStretching = { "argon2id-custom": { iterations, memory, parallelism } };
const identifiers =
  args.client || args.server ? { client: args.client, server: args.server } : undefined;

function emit(fields) {
  for (const [k, v] of Object.entries(fields)) process.stdout.write(`${k} ${v}\n`);
}

try {
  switch (process.argv[2]) {
    case "start-registration": {
      const r = opaque.client.startRegistration({ password: args.password });
      emit({ state: r.clientRegistrationState, request: toHex(r.registrationRequest) });
      break;
    }
    case "finish-registration": {
      const r = opaque.client.finishRegistration({
        password: args.password,
        clientRegistrationState: args.state,
        registrationResponse: toB64(args.response),
        identifiers,
        keyStretching,
      });
      emit({ record: toHex(r.registrationRecord), exportKey: toHex(r.exportKey) });
      break;
    }
    case "start-login": {
      const r = opaque.client.startLogin({ password: args.password });
      emit({ state: r.clientLoginState, ke1: toHex(r.startLoginRequest) });
      break;
    }
    case "finish-login": {
      const r = opaque.client.finishLogin({
        password: args.password,
        clientLoginState: args.state,
        loginResponse: toB64(args.ke2),
        identifiers,
        keyStretching,
      });
      if (!r) throw new Error("login failed");
      emit({ ke3: toHex(r.finishLoginRequest), sessionKey: toHex(r.sessionKey) });
      break;
    }
    default:
      throw new Error("unknown step");
  }
} catch (e) {
  emit({ error: String(e && e.message ? e.message : e).replace(/\s+/g, " ") });
  process.exit(1);
}
