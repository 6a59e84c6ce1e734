// Artifact trust profiles from arbitrary bytes: whatever parses must decode
// again to a profile that re-encodes to exactly those bytes, and every question
// on it must answer without failing.
//
// Run with -max_len=65600: profiles above 65536 bytes are refused unread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "companion/cspconnectioninfo/artifact_profile.h"
#include "fuzz/support/seeds.h"
#include "testkit/trust_factory.h"

namespace {

// Profiles with the largest number of roots and one more, and with account
// authorities beside them.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  using cspconnectioninfo::kMaxArtifactRoots;
  constexpr std::uint64_t kT0 = 1767225600000, kYear = 365 * 86400000ull;
  testkit::TrustFactory trust;
  std::vector<cspconnectioninfo::ArtifactRootEntry> roots;
  for (std::size_t i = 0; i <= kMaxArtifactRoots; ++i)
    roots.push_back(trust.ArtifactRoot(
        "root-" + std::to_string(i), "registry-" + std::to_string(i) + ".test", kT0, kT0 + kYear));
  std::vector<cspidentity::AccountAuthorityEntry> authorities;
  for (std::size_t i = 0; i < 4; ++i)
    authorities.push_back(trust.AccountAuthority(
        "account-" + std::to_string(i), "https://accounts-" + std::to_string(i) + ".example.test",
        kT0, kT0 + kYear, {"qs-companion"}, {"account_runtime_lease", "registry_bootstrap"}));
  for (std::size_t count : {kMaxArtifactRoots, kMaxArtifactRoots + 1}) {
    std::vector<cspconnectioninfo::ArtifactRootEntry> some(roots.begin(), roots.begin() + count);
    seeds.Add("roots-" + std::to_string(count),
              cspwire::Marshal(trust.ArtifactProfile("qs-companion", some, authorities)).value());
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  auto verified = cspconnectioninfo::ParseArtifactTrustProfile(input);
  if (!verified) return 0;
  auto profile = verified->decode();
  if (!profile) __builtin_trap();
  auto again = cspwire::Marshal(*profile);
  if (!again || *again != base::ToBytes(input)) __builtin_trap();
  const std::uint64_t now = 1767225600000;
  (void)verified->ReleasePublicKeysAt(now);
  (void)verified->AccountPolicy();
  for (const auto& root : profile->Roots) {
    (void)profile->rootForProduct(root.Audience, profile->ProductRole, now);
    (void)profile->rootForRegistryDiscovery(root.Audience, profile->ProductRole, now);
  }
  return 0;
}
