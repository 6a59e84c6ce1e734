// An OPAQUE-3DH client (RFC 9807, ristretto255-SHA512, identity or Argon2id key
// stretching) for tests and benchmarks of the companion's OPAQUE server:
// registration request and finalisation (the companion's own client
// registration, cspopaque/client.h), KE1 and KE3.
//
// One client serves one registration and any number of logins, one at a time.
// Randomness comes from the given source in the order of the RFC's test vectors:
// registration blind, envelope nonce; then per login blind, client nonce, key
// share seed. Secrets are wiped when replaced and on destruction.
#pragma once

#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspopaque/client.h"
#include "companion/cspopaque/configuration.h"
#include "companion/cspopaque/group.h"

namespace testkit {

class OpaqueClient {
 public:
  // Empty identities stand for the protocol's defaults (the public keys). The
  // context must be the server's.
  OpaqueClient(base::ByteView password, base::ByteView clientIdentity,
               base::ByteView serverIdentity, base::ByteView context,
               base::Random& random = base::SystemRandom(),
               cspopaque::KsfId ksf = cspopaque::KsfId::kIdentity);

  // A client with the identities and context of `binding`, as the controller uses.
  static OpaqueClient ForBinding(base::ByteView password, const cspopaque::Binding& binding,
                                 base::Random& random = base::SystemRandom());

  // CreateRegistrationRequest: the 32-byte request.
  base::Result<base::Bytes> RegistrationRequest();

  struct Registration {
    base::Bytes record;  // 192 bytes: what the server stores
    base::SecretBytes exportKey;
  };
  // FinalizeRegistrationRequest for the 64-byte response.
  base::Result<Registration> FinalizeRegistration(base::ByteView response);

  // GenerateKE1: the 96-byte KE1.
  base::Result<base::Bytes> KE1();

  struct Login {
    base::Bytes ke3;  // 64 bytes
    base::SecretBytes sessionKey;
    base::SecretBytes exportKey;
  };
  // GenerateKE3 for the 320-byte KE2. Errors: ErrServerAuthentication for a wrong
  // server MAC, "OPAQUE envelope recovery failed" for a wrong password or identity,
  // element errors for malformed messages.
  base::Result<Login> KE3(base::ByteView ke2);

  // What a client that guessed the password wrong would have to send to get
  // past the server at all: an honest client stops at envelope recovery, so
  // this mode ends the pending login (its secrets are wiped) and answers 64
  // bytes from the random source in place of the client MAC.
  base::Bytes GuessedKE3();

 private:
  base::SecretBytes password_;
  base::Bytes clientIdentity_;
  base::Bytes serverIdentity_;
  base::Bytes context_;
  base::Random* random_;
  cspopaque::KsfId ksf_;
  std::optional<cspopaque::ClientRegistration> registration_;
  base::SecretBytes blind_;
  base::SecretBytes keyshare_;
  base::Bytes ke1_;
};

inline const base::FixedError ErrEnvelopeRecovery{"OPAQUE envelope recovery failed"};

}  // namespace testkit
