// The identities of one bootstrap session and the local enrolment of an OPAQUE
// credential for its temporary password.
//
// The companion enrols by itself: it makes a fresh OPAQUE server (its own AKE
// key pair and OPRF seed, the companion identity as server identity) and runs
// the client side of the registration locally with Argon2id key stretching,
// as the controller will when it logs in. Every enrolment has its own key and
// seed, and nothing of it is stored: the Credentials belong to the bootstrap
// attempt that made them and are wiped with it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspopaque/opaque3dh.h"

namespace e2ee {

inline const base::FixedError ErrEnrollmentMaterial{"bounded enrollment material required"};

struct Identities {
  base::Bytes
      credentialID;  // first 32 bytes of SHA-512("QS companion credential" ‖ 0 ‖ session ID)
  std::string clientIdentity;     // "agent:" + session ID
  std::string companionIdentity;  // "companion:" + computer ID
};

Identities DeriveIdentities(std::string_view sessionID, std::string_view computerID);

struct Credentials {
  // The server's AKE private key (32), public key (32), OPRF seed (64) and
  // server identity (the rest), in that order.
  base::SecretBytes ServerKeyMaterial;
  base::Bytes CredentialID;
  base::Bytes ClientIdentity;
  base::Bytes CompanionIdentity;
  base::Bytes RegistrationRecord;  // 192 bytes; empty stands for "no record"

  friend void PrintTo(const Credentials&, std::ostream* os) {
    *os << "bootstrap credentials [redacted]";
  }
};

// Enrols `password`. Errors: ErrEnrollmentMaterial unless the password has
// 8..1024 bytes, the credential ID at least 16 and both identities at least
// one; the OPAQUE facility's errors unchanged (Argon2id's among them). The key
// pair, seed, blind and envelope nonce come from `random`.
base::Result<Credentials> Enroll(base::ByteView password, base::ByteView credentialID,
                                 base::ByteView clientIdentity, base::ByteView companionIdentity,
                                 base::Random& random = base::SystemRandom());

// The OPAQUE server key material of `credentials`, checked (the facility's
// ErrKeyMaterial for bytes of the wrong form).
base::Result<cspopaque::KeyMaterial> decodeServerKeyMaterial(const Credentials& credentials);

}  // namespace e2ee
