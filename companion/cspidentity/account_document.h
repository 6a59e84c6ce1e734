// Account-service documents: compact JSON Web Signatures (RFC 7515) signed
// with EdDSA over Ed25519 (RFC 8037), header exactly {"alg", "kid", "typ"},
// verified against the packaged account authority keys for the local product
// role and the purpose the document type stands for.
//
// Written here rather than taken from a JOSE library: the profile is narrow
// (one algorithm, strict unpadded base64url per segment, bounds before any
// decoding, the signing input exactly as sent) and every refusal is the one
// error ErrAccountAuthority.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/hash.h"
#include "companion/cspidentity/account_authority.h"

namespace cspidentity {

// The size limit (compact text and decoded payload) and longest lifetime
// (exp - iat, seconds; 0 = no limit here) of a document type; nullopt for an
// unknown type.
struct AccountDocumentLimits {
  std::size_t maxBytes;
  std::uint64_t maxLifetimeSeconds;
};
std::optional<AccountDocumentLimits> accountDocumentLimits(std::string_view typ);

// Holds the compact text and payload of a verified document; both are wiped
// whenever the document lets go of them (destruction, assignment over it).
class VerifiedAccountDocument {
 public:
  VerifiedAccountDocument() = default;
  VerifiedAccountDocument(const VerifiedAccountDocument&) = default;
  VerifiedAccountDocument(VerifiedAccountDocument&&) noexcept = default;
  VerifiedAccountDocument& operator=(const VerifiedAccountDocument& other);
  VerifiedAccountDocument& operator=(VerifiedAccountDocument&& other) noexcept;
  ~VerifiedAccountDocument();

  const std::string& Compact() const { return raw_; }
  std::optional<base::Bytes> Payload() const;
  base::crypto::Digest32 SHA256() const { return base::crypto::Sha256(base::AsBytes(raw_)); }
  AccountAuthorityEntry Authority() const { return entry_; }
  const std::string& Type() const { return typ_; }
  const std::string& Audience() const { return audience_; }
  std::uint64_t IssuedAt() const { return iat_; }
  std::uint64_t NotBefore() const { return nbf_; }
  std::uint64_t Expires() const { return exp_; }

  // Current at nowMS: nbf and iat at or before nowMS / 1000 < exp, and the
  // authority entry still found for the document at nowMS with the same key
  // and valid at least until exp. Errors: ErrAccountAuthority.
  base::Error RequireCurrentAt(std::uint64_t nowMS) const;

  // "Telvora Account document [redacted]".
  std::string String() const;

 private:
  void wipe();
  friend base::Result<VerifiedAccountDocument> VerifyAccountDocument(
      const AccountVerificationPolicy&, std::string_view, std::string_view, std::string_view,
      std::uint64_t);
  std::string raw_;
  base::Bytes payload_;
  AccountAuthorityEntry entry_;
  AccountVerificationPolicy policy_;
  std::string typ_;
  std::string audience_;
  std::uint64_t iat_ = 0, nbf_ = 0, exp_ = 0;
};

void PrintTo(const VerifiedAccountDocument& document, std::ostream* os);

// Verifies a compact document of type `expectedType` for `expectedAudience`
// at nowMS (Unix milliseconds): sizes, three strict base64url segments, the
// header, the authority key, the signature over the segments as sent, the
// claims ("iss", "aud" as a string, "iat" != 0, nbf >= iat, exp > nbf, the
// type's lifetime, iat not before the key's start) and finally
// RequireCurrentAt(nowMS). Errors: ErrAccountAuthority.
base::Result<VerifiedAccountDocument> VerifyAccountDocument(const AccountVerificationPolicy& policy,
                                                            std::string_view compact,
                                                            std::string_view expectedType,
                                                            std::string_view expectedAudience,
                                                            std::uint64_t nowMS);

}  // namespace cspidentity
