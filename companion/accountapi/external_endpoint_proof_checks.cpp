// The checks of an external endpoint's proof that stand on their own: its
// product release verified under exactly one key, and the proof's use limit.
#include <algorithm>
#include <optional>
#include <utility>

#include "companion/accountapi/external_endpoint.h"

namespace accountapi {
namespace {

constexpr std::uint64_t kMaxTimeMS = 9223372036854775807ULL;

}  // namespace

std::optional<cspproductrelease::Verified> verifyReleaseUnderOneKey(
    base::ByteView encoded, std::span<const base::Bytes> keys) {
  std::optional<cspproductrelease::Verified> found;
  int verified = 0;
  for (const base::Bytes& key : keys) {
    auto release = cspproductrelease::Verify(encoded, key);
    if (!release) continue;
    ++verified;
    found = std::move(*release);
  }
  if (verified != 1) return std::nullopt;
  return found;
}

std::optional<std::uint64_t> externalProofLimitMS(std::uint64_t issuedAtMS,
                                                  std::uint64_t connectionExpiresAtMS) {
  if (issuedAtMS > kMaxTimeMS || connectionExpiresAtMS > kMaxTimeMS) return std::nullopt;
  std::uint64_t limit = connectionExpiresAtMS;
  if (issuedAtMS <= kMaxTimeMS - kExternalProofWindowMS)
    limit = std::min(issuedAtMS + kExternalProofWindowMS, connectionExpiresAtMS);
  if (limit <= issuedAtMS) return std::nullopt;
  return limit;
}

}  // namespace accountapi
