// Short-lived self-signed HTTPS identities whose public key a client pins.
//
// NewIdentity makes an ECDSA P-256 key and a certificate that is its own
// issuer: random 128-bit serial, subject CN = host and one DNS SAN = host,
// valid from now - 60 s to the requested expiry, digital signature, server
// authentication, not a CA. The pin is "sha256//" and the standard base64 of
// the SHA-256 of the DER SubjectPublicKeyInfo: the form curl's
// --pinnedpubkey takes.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace rawendpoint {

inline const base::FixedError ErrIdentityBound{"bounded raw TLS endpoint identity required"};
inline constexpr base::Duration kMaxIdentityLifetime = std::chrono::hours(24);

struct Certificate {
  base::Bytes DER;                  // one certificate
  base::SecretBytes PrivateKeyDER;  // its key, PKCS#8
};

struct Identity {
  rawendpoint::Certificate Certificate;
  std::string Host;     // normalised
  std::string SPKIPin;  // "sha256//<base64>"
  base::WallTime ExpiresAt;

  Identity Clone() const;
};

// The host with one trailing "." dropped, in lower case.
std::string NormaliseHost(std::string_view host);

// Errors: ErrIdentityBound for an empty host, one holding space, "/", "\" or
// ":", or an expiry not after now or later than now + 24 h; OpenSSL's
// failures otherwise.
base::Result<Identity> NewIdentity(std::string_view host, base::WallTime expiry,
                                   const base::WallClock& clock = base::SystemWallClock());

// "sha256//" + base64(SHA-256(SPKI)) of a DER certificate.
base::Result<std::string> SPKIPinOf(base::ByteView certificateDER);

}  // namespace rawendpoint
