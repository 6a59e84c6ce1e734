// Small checks the client authority record's files share (not part of the
// package's interface).
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/client_authority_record.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2::clientauthoritychecks {

using Digest = clientAuthorityRecord::Digest;

inline constexpr std::string_view kProductCompanion = "qs-companion";
inline constexpr std::string_view kKindAgent = "agent";
inline constexpr std::string_view kKindCompanion = "companion";

inline bool isControllerRole(std::string_view role) {
  return role == "qs-link" || role == "qs-mobile" || role == "qs-desktop";
}
inline bool isProductRole(std::string_view role) {
  return role == kProductCompanion || isControllerRole(role);
}

inline bool allZero(const Digest& d) { return base::crypto::IsAllZero(d); }

// Exactly 32 bytes, equal to `want` over all of them.
inline bool equals32(base::ByteView got, const Digest& want) {
  return got.size() == 32 && base::crypto::ConstantTimeEqual(got, want);
}
inline bool equals32(base::ByteView got, base::ByteView want) {
  return got.size() == 32 && want.size() == 32 && base::crypto::ConstantTimeEqual(got, want);
}

inline Digest toDigest(const base::crypto::Digest32& d) {
  Digest out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// SHA-256 of a record's deterministic encoding; the encoding is wiped.
template <typename T>
std::optional<Digest> encodedDigest(const T& record) {
  auto encoded = cspwire::Marshal(record);
  if (!encoded) return std::nullopt;
  Digest d = toDigest(base::crypto::Sha256(*encoded));
  base::Wipe(*encoded);
  return d;
}

}  // namespace cspregistryv2::clientauthoritychecks
