#include "companion/cspidentity/checked_bundle.h"

#include <gtest/gtest.h>

#include <functional>

#include "companion/cspwire/fields.h"

namespace cspidentity {
namespace {

base::Bytes Run(std::uint8_t from) {
  base::Bytes b;
  for (int k = 0; k < 32; ++k) b.push_back(std::uint8_t(from + k));
  return b;
}

// Two keys of one audience; the preferred one is used in [1000, 2000), the
// other in [1500, 3000).
RegistryTrustKey Key(std::uint8_t seed, std::uint64_t notBefore, std::uint64_t notAfter) {
  RegistryTrustKey k;
  k.Domain = std::string(kRegistryTrustKeyDomain);
  k.Audience = "registry.example";
  k.PublicKey = Run(seed);
  auto id = RegistrySigningKeyID(k.Audience, k.PublicKey);
  if (id) k.KeyID = base::Bytes(id->begin(), id->end());
  k.NotBeforeMS = notBefore;
  k.NotAfterMS = notAfter;
  return k;
}
base::Bytes FirstBitFlipped(base::ByteView b) {
  base::Bytes out(b.begin(), b.end());
  out.at(0) ^= 1;
  return out;
}
RegistryTrustBundle TwoKeyBundle() {
  RegistryTrustBundle b;
  b.Domain = std::string(kRegistryTrustBundleDomain);
  b.Audience = "registry.example";
  b.Revision = 3;
  b.Keys = {Key(1, 1000, 2000), Key(50, 1500, 3000)};
  b.PreferredKeyID = b.Keys[0].KeyID;
  return b;
}

// A held bundle is current at a time exactly when ValidateAt passes there,
// well formed or not, at every edge of the preferred key's window and beyond.
TEST(CheckedBundleTest, CurrentExactlyWhenValidateAtPasses) {
  using Mutate = std::function<void(RegistryTrustBundle&)>;
  const struct {
    const char* name;
    Mutate mutate;
    bool wellFormed;
  } cases[] = {
      {"well formed", [](auto&) {}, true},
      {"preferred second", [](auto& b) { b.PreferredKeyID = b.Keys[1].KeyID; }, true},
      {"one key", [](auto& b) { b.Keys.pop_back(); }, true},
      {"key id not the key's", [](auto& b) { b.Keys[1].KeyID = FirstBitFlipped(b.Keys[1].KeyID); },
       false},
      {"preferred key id not the key's",
       [](auto& b) {
         b.Keys[0].KeyID = FirstBitFlipped(b.Keys[0].KeyID);
         b.PreferredKeyID = b.Keys[0].KeyID;
       },
       false},
      {"duplicate key", [](auto& b) { b.Keys[1] = b.Keys[0]; }, false},
      {"preferred missing", [](auto& b) { b.PreferredKeyID = base::Bytes(32, 0xC8); }, false},
      {"revision 0", [](auto& b) { b.Revision = 0; }, false},
      {"wrong domain", [](auto& b) { b.Domain = "x"; }, false},
      {"other key's audience", [](auto& b) { b.Keys[1].Audience = "other.example"; }, false},
      {"three keys", [](auto& b) { b.Keys.push_back(Key(90, 1000, 2000)); }, false},
      {"empty window", [](auto& b) { b.Keys[0].NotAfterMS = b.Keys[0].NotBeforeMS; }, false},
      {"window past the protocol's end",
       [](auto& b) {
         b.Keys[0].NotBeforeMS = cspwire::kMaxProtocolTime;
         b.Keys[0].NotAfterMS = cspwire::kMaxProtocolTime + 1;
       },
       false},
      {"window from the epoch", [](auto& b) { b.Keys[0].NotBeforeMS = 0; }, true},
  };
  const std::int64_t times[] = {0, 1, 999, 1000, 1001, 1499, 1500, 1999, 2000, 2999, 3000, -1};
  for (const auto& c : cases) {
    RegistryTrustBundle bundle = TwoKeyBundle();
    c.mutate(bundle);
    const CheckedBundle checked(bundle);
    bool currentSomewhere = false;
    for (std::int64_t ms : times) {
      const auto at = base::WallTime::FromUnixMillis(ms);
      const bool want = !bundle.ValidateAt(at, bundle.Revision);
      EXPECT_EQ(checked.CurrentAt(at), want) << c.name << " at " << ms;
      currentSomewhere |= want;
    }
    EXPECT_FALSE(checked.CurrentAt(base::WallTime())) << c.name;
    EXPECT_EQ(currentSomewhere, c.wellFormed) << c.name;
  }
  EXPECT_FALSE(CheckedBundle().CurrentAt(base::WallTime::FromUnixMillis(1500)));
}

// What was judged goes with the bundle it was judged from: a held bundle
// moved from answers as the full check of what it then holds.
TEST(CheckedBundleTest, MovedFromAnswersForWhatItHolds) {
  CheckedBundle held(TwoKeyBundle());
  const CheckedBundle taken = std::move(held);
  for (std::int64_t ms : {1000, 1500, 1999}) {
    const auto at = base::WallTime::FromUnixMillis(ms);
    EXPECT_TRUE(taken.CurrentAt(at)) << ms;
    EXPECT_EQ(held.CurrentAt(at), !held.bundle().ValidateAt(at, held.bundle().Revision)) << ms;
  }
}

}  // namespace
}  // namespace cspidentity
