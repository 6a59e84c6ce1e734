// The DPoP key of an account and its proofs of possession (RFC 9449).
//
// Every token of the account service is bound to one ECDSA P-256 key of the
// companion. A new key is made at every sign-in (NewDPoPKey), stored with the
// tokens as unencrypted PKCS#8 DER (privatePKCS8) and restored from there
// (restoreDPoPKey), which checks it as a new key is checked: curve P-256, a
// scalar in (0, n), a public point on the curve that is the scalar times the
// base point.
//
// A proof is a compact JWS, ES256 over header {"alg","jwk","typ":"dpop+jwt"}
// and compact claims in ascending member order with "<", ">" and "&" escaped:
//
//   auto key = NewDPoPKey();
//   auto proof = key->APIProof("POST", url, accessToken, nonce, body, accountTime);
//   // header "DPoP: <proof>" beside "Authorization: DPoP <access token>"
//
// A key is immutable and makes proofs from several threads at once; each proof
// draws its own "jti". Every failure is ErrAuthenticationRejected. Both print
// forms show only "Telvora account key [redacted]".
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/accountsignin/errors.h"

struct evp_pkey_st;

namespace accountsignin {

inline constexpr std::size_t kMaxStoredDPoPKey = 4096;
inline constexpr std::size_t kMaxDPoPProof = 4096;
inline constexpr std::size_t kMaxDPoPNonce = 256;
inline constexpr std::size_t kMaxAccessToken = 16384;
inline constexpr std::size_t kAPIBodyLimit = 8192;
inline constexpr std::size_t kRuntimeAPIBodyLimit = 16384;

class DPoPKey {
 public:
  // No key: every operation refuses.
  DPoPKey() = default;

  // The RFC 7638 thumbprint (SHA-256, unpadded base64url); empty for no key.
  const std::string& Thumbprint() const { return thumbprint_; }
  // The stored form: PKCS#8 DER of the key with its public point.
  base::Result<base::SecretBytes> privatePKCS8() const;
  // The public key as a JWK, members "kty", "crv", "x", "y" in that order.
  const std::string& PublicJWK() const { return jwk_; }

  // A proof for a native account API request: "ath" of `accessToken` and, for
  // POST, "urn:telvora:request-sha256" of `body`. The body may be at most
  // 16384 bytes for a POST to one of the four runtime paths, 8192 otherwise; a
  // GET has none. `nonce` may be empty.
  base::Result<std::string> APIProof(std::string_view method, std::string_view url,
                                     std::string_view accessToken, std::string_view nonce,
                                     base::ByteView body, base::WallTime accountTime,
                                     base::Random& random = base::SystemRandom()) const;
  // A proof for POST to the token endpoint, without further claims.
  base::Result<std::string> TokenProof(std::string_view url, std::string_view nonce,
                                       base::WallTime accountTime,
                                       base::Random& random = base::SystemRandom()) const;

 private:
  friend base::Result<DPoPKey> checkedDPoPKey(std::shared_ptr<evp_pkey_st> key);
  using Claims = std::vector<std::pair<std::string, std::string>>;  // name, string value
  base::Result<std::string> makeProof(std::string_view method, std::string_view url,
                                      std::string_view nonce, Claims claims,
                                      base::WallTime accountTime, base::Random& random) const;

  std::shared_ptr<evp_pkey_st> key_;
  std::string jwk_;
  std::string thumbprint_;
  std::string header_;  // the protected header, base64url
};

// A new key from the system's secure source.
base::Result<DPoPKey> NewDPoPKey();
// The key of a stored form (1 to 4096 bytes of PKCS#8 DER).
base::Result<DPoPKey> restoreDPoPKey(base::ByteView pkcs8);

// Whether `text` is an exact HTTPS URL: scheme "https", a host (lower-case name,
// IPv4 or bracketed canonical IPv6) with an optional port (1 to 65535, no leading
// zero, not 443), a path that is empty or starts with "/" and needs no change to
// be canonical (no dot segments, no avoidable or lower-case percent-escapes), and
// no user information, query, fragment, white space, control character,
// backslash or non-ASCII byte.
bool exactHTTPSURL(std::string_view text);

// The path of an exact HTTPS URL ("" when it has none).
std::string_view httpsURLPath(std::string_view url);

void PrintTo(const DPoPKey&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const DPoPKey&);

}  // namespace accountsignin
