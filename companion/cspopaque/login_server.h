// The companion's two OPAQUE server operations: the one-shot registration
// response of an enrollment, and the login server that answers one KE1 with one
// KE2 and turns the controller's KE3 into the 64-byte session secret.
//
// Both start from the stored server setup (server_setup.h) and the credential's
// Binding, and keep the setup's key material no longer than one use.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspopaque/opaque3dh.h"
#include "companion/cspopaque/server_setup.h"

namespace cspopaque {

struct NewLoginServerResult;

inline const base::FixedError ErrRegistrationRequest{"OPAQUE registration request rejected"};
inline const base::FixedError ErrRegistrationResponseLength{
    "unexpected OPAQUE registration response length"};
inline const base::FixedError ErrRegistrationRecord{"OPAQUE registration record rejected"};
inline const base::FixedError ErrLoginState{"OPAQUE server login state rejected"};
inline const base::FixedError ErrKE2OutputLength{"unexpected OPAQUE KE2 output length"};
inline const base::FixedError ErrKE3{"OPAQUE KE3 rejected"};

// The 64-byte registration response to a controller's 32-byte request, for the
// credential of `binding` (its OPRF key comes from the setup's seed and the
// binding's credential identifier). Errors: serverFor's (server_setup.h),
// ErrRegistrationRequest (binding invalid or request not 32 bytes), element errors
// of the request, ErrRegistrationResponseLength. The key material is wiped on
// every exit.
base::Result<base::Bytes> RegistrationResponseFor(base::ByteView storedSecret,
                                                  base::ByteView request, const Binding& binding);

// One login attempt, from KE1 to the session secret.
//
//   prepared      server with key material, no output   KE2 ok -> awaiting KE3
//   awaiting KE3  server and output                     Finish -> cleared
//   cleared       nothing                               final
//
// Any failure of KE2 or Finish, and Close, leave it cleared; a cleared server
// refuses KE2 with ErrLoginState and Finish with ErrKE3. Each call takes the
// server's own lock for its whole run.
class LoginServer {
 public:
  ~LoginServer();
  LoginServer(const LoginServer&) = delete;
  LoginServer& operator=(const LoginServer&) = delete;

  // The 320-byte KE2 for the 96-byte KE1. Checks, in order: the state and the sizes
  // of record and KE1 (ErrLoginState); the binding (its error, unchanged); that
  // `binding` and `record` are the ones given to NewLoginServer (ErrLoginState).
  // Errors of parsing the record and KE1 and of the exchange are returned
  // unchanged; ErrKE2OutputLength for outputs of an unexpected size.
  base::Result<base::Bytes> KE2(const Binding& binding, base::ByteView record, base::ByteView ke1);

  // Checks the 64-byte KE3 and returns a fresh 64-byte buffer with the session
  // secret, which the caller wipes after deriving its keys. ErrKE3 in a wrong
  // state or for a KE3 not 64 bytes; ErrClientAuthentication for a wrong MAC.
  base::Result<base::SecretBytes> Finish(base::ByteView ke3);

  // Clears the server (wipes the key material and the output). Repeatable.
  void Close();

 private:
  friend base::Result<NewLoginServerResult> NewLoginServer(base::ByteView, base::ByteView,
                                                           const Binding&, base::Random&);
  LoginServer(Server server, Binding binding, base::ByteView record, base::Random& random);
  void clear();  // under mu_

  std::mutex mu_;
  std::optional<Server> server_;
  std::optional<ServerOutput> output_;
  Binding binding_;           // the binding the server was prepared for
  base::SecretBytes record_;  // and the record (it holds the masking key)
  base::Random* random_;
};

struct NewLoginServerResult {
  std::unique_ptr<LoginServer> server;
  SetupID ID{};  // compare with the announced ServerSetupID in constant time
};

// Prepares a login server for the credential of `binding` with its 192-byte
// registration record. Errors: serverFor's, ErrRegistrationRecord (binding invalid
// or record not 192 bytes), the record's parse error. `random` supplies the KE2's
// nonces and key share; production callers leave the system source.
base::Result<NewLoginServerResult> NewLoginServer(base::ByteView storedSecret,
                                                  base::ByteView record, const Binding& binding,
                                                  base::Random& random = base::SystemRandom());

}  // namespace cspopaque
