// Account authority keys and the per-role verification policy built from the
// keys the artifact trust profile packages.
//
// An AccountAuthorityEntry names one signing key of the account service: its
// issuer URL, epoch, key, validity window, and the product roles and purposes
// it may sign for. Every refusal of this file and of account_document.h is the
// one error ErrAccountAuthority; no detail of the cause is exposed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspidentity {

inline constexpr std::string_view kAccountAuthorityDomain = "Telvora Account authority v1";
// Ends with one zero byte, which belongs to the label.
inline constexpr std::string_view kAccountAuthorityKeyIDLabel{
    "Telvora Account authority key id v1\0", 36};
inline constexpr std::size_t kMaxAccountAuthorities = 8;
inline constexpr std::size_t kMaxAccountPolicyBytes = 32768;
inline constexpr std::size_t kMaxIssuerBytes = 512;

inline const base::FixedError ErrAccountAuthority{"Telvora Account authority rejected"};

// "qs-companion", "qs-desktop", "qs-link", "qs-mobile" or "qs-relay".
bool AccountProductRole(std::string_view role);

// The issuer rule: 1 to 512 bytes of the form "https://" host [":" port]
// [path] that a URL parser writes back exactly as given: scheme exactly
// "https" (lower case); a non-empty host that is a domain of lower-case
// letters, digits, "-", "_" and "." which IDNA leaves as it is, a dotted-quad
// IPv4 address in plain decimal (a domain ending in a number is read as one),
// or a bracketed IPv6 address in its compressed lower-case form; a port of
// digits without a leading zero, at most 65535 and not the default 443 (an
// empty port is refused); a path of "/"-separated segments of URL unreserved
// characters, sub-delimiters, ":", "@" and two-hex-digit percent escapes, with
// no "." or ".." segment; no user information, query, bare "?", fragment,
// white space, backslash or control characters; no trailing "/".
bool accountIssuer(std::string_view issuer);

struct AccountAuthorityEntry {
  std::string Domain;  // kAccountAuthorityDomain
  std::string Issuer;
  std::uint64_t KeyEpoch = 0;
  base::NullableBytes KeyID;      // AccountAuthorityKeyID(Issuer, KeyEpoch, PublicKey)
  base::NullableBytes PublicKey;  // Ed25519, 32 bytes, not all zero
  std::uint64_t NotBeforeMS = 0;
  std::uint64_t NotAfterMS = 0;           // exclusive
  std::vector<std::string> ProductRoles;  // 1 to 5, strictly ascending
  std::vector<std::string> Purposes;      // 1 to 6, strictly ascending

  // ErrAccountAuthority unless the key id is the computed one (constant
  // time), the Domain is right, NotBeforeMS < NotAfterMS <= 2^63 - 1 and both
  // lists are non-empty, within their bounds, known and strictly ascending.
  base::Error Validate() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using E = AccountAuthorityEntry;
    return cspwire::CborRecord(Field<&E::Domain>(1), Field<&E::Issuer>(2), Field<&E::KeyEpoch>(3),
                               Field<&E::KeyID>(4), Field<&E::PublicKey>(5),
                               Field<&E::NotBeforeMS>(6), Field<&E::NotAfterMS>(7),
                               Field<&E::ProductRoles>(8), Field<&E::Purposes>(9));
  }
  friend bool operator==(const AccountAuthorityEntry&, const AccountAuthorityEntry&) = default;
};

// SHA-256(kAccountAuthorityKeyIDLabel ‖ CBOR [issuer, epoch, key]). Errors:
// ErrAccountAuthority unless the issuer passes accountIssuer, the epoch is 1 to
// 2^63 - 1 and the key is 32 bytes and not all zero.
base::Result<std::array<std::uint8_t, 32>> AccountAuthorityKeyID(std::string_view issuer,
                                                                 std::uint64_t keyEpoch,
                                                                 base::ByteView publicKey);

// The type-to-purpose column of the document table; empty for an unknown type.
std::string_view accountPurposeForType(std::string_view typ);

// The packaged account authority keys for one local product role. The default
// value verifies nothing.
class AccountVerificationPolicy {
 public:
  AccountVerificationPolicy() = default;

  bool SupportsPresentation() const { return supportsPurpose("account_presentation"); }
  bool SupportsRuntimeLease() const { return supportsPurpose("account_runtime_lease"); }

  // The first valid entry whose key id in unpadded base64url is `kid`, which
  // lists the role and the type's purpose and whose window holds nowMS.
  // Errors: ErrAccountAuthority (also when any entry walked fails Validate).
  base::Result<AccountAuthorityEntry> key(std::string_view kid, std::string_view typ,
                                          std::uint64_t nowMS) const;
  bool supportsPurpose(std::string_view purpose) const;

  const std::string& role() const { return role_; }

 private:
  friend base::Result<AccountVerificationPolicy> NewPackagedAccountVerificationPolicy(
      std::string_view role, std::span<const AccountAuthorityEntry> entries);
  base::Result<std::vector<AccountAuthorityEntry>> entries() const;

  base::Bytes encoded_;
  std::string role_;
};

// A policy for `role` over 1 to 8 valid entries with distinct key ids, encoded
// in at most 32768 bytes. Errors: ErrAccountAuthority.
base::Result<AccountVerificationPolicy> NewPackagedAccountVerificationPolicy(
    std::string_view role, std::span<const AccountAuthorityEntry> entries);

}  // namespace cspidentity
