// The product join resolver: remembered authenticated intents matched
// against offer summaries, each at most once, at most four at a time.
#include "companion/cspcompanionrecords/product_join_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "companion/cspwire/join.h"
#include "testkit/error_assert.h"
#include "testkit/join_agent.h"
#include "testkit/join_fixture.h"
#include "testkit/must.h"

namespace cspcompanionrecords {
namespace {

// The error of a result or an error, for EXPECT_ERROR.
inline base::Error Err(const base::Error& e) { return e; }
template <typename T>
base::Error Err(const base::Result<T>& r) {
  return testkit::ErrorOf(r);
}

using cspjoinflow::Time;

Time AtMillis(std::uint64_t ms) {
  return Time::FromWallTime(base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms)));
}

class ProductJoinResolverTest : public ::testing::Test {
 protected:
  // The fixture's intent, expiring `expiresAt`, for the binding of `generation`.
  base::Bytes Intent(std::uint64_t expiresAt, std::uint64_t generation = 1) {
    cspwire::JoinIntentBody body = fx.intent;
    body.ExpiresAtMS = expiresAt;
    body.AgentGeneration = generation;
    testkit::JoinAgent agent(fx.agentKey.privateKey.view(), body);
    return TESTKIT_MUST(agent.Intent());
  }
  cspidentity::Binding Agent(std::uint64_t generation = 1) {
    cspidentity::Binding b = fx.AgentBinding();
    b.Generation = generation;
    return b;
  }
  cspjoinflow::OfferSummary Summary(std::uint64_t expiresAt) {
    cspjoinflow::OfferSummary s;
    s.AgentPublicID = cspidentity::PublicID(987654321);
    s.AgentDisplayName = fx.intent.AgentDisplayName;
    std::copy_n(fx.intent.AgentFingerprint.begin(), 32, s.AgentFingerprint.begin());
    s.CompanionPublicID = cspidentity::PublicID(123456789);
    std::copy_n(fx.intent.RequestedGrantDigest.begin(), 32, s.RequestedGrantDigest.begin());
    s.ExpiresAt = AtMillis(expiresAt);
    return s;
  }
  base::Error Remember(std::uint64_t expiresAt, std::uint64_t generation = 1) {
    return resolver.rememberAuthenticated(Intent(expiresAt, generation), intentTime,
                                          Agent(generation));
  }

  testkit::JoinFixture fx;
  const std::uint64_t issued = fx.intent.IssuedAtMS;
  const std::uint64_t expiry = fx.intent.ExpiresAtMS;
  const Time intentTime = AtMillis(issued + 1000);
  base::WallTime clock = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(issued + 2000));
  productJoinResolver resolver{[this] { return clock; }};
};

TEST_F(ProductJoinResolverTest, AFifthPendingIntentWaitsForOneToExpire) {
  for (std::uint64_t i = 0; i < 4; ++i) ASSERT_FALSE(Remember(expiry + i));
  EXPECT_ERROR(Err(Remember(expiry + 10)), ErrProductJoinResolutionCapacity);
  // Once the first has lapsed at the remembering intent's time, its slot is free.
  EXPECT_FALSE(resolver.rememberAuthenticated(Intent(expiry + 10), AtMillis(expiry), Agent()));
}

TEST_F(ProductJoinResolverTest, MatchingIntentsResolveInOrderOnceEach) {
  ASSERT_FALSE(Remember(expiry, 1));
  ASSERT_FALSE(Remember(expiry, 2));
  auto first = resolver.Resolve(base::Context::Background(), Summary(expiry));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->Generation, 1u);
  auto second = resolver.Resolve(base::Context::Background(), Summary(expiry));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->Generation, 2u);
  EXPECT_TRUE(second->Equal(Agent(2)));
  EXPECT_ERROR(Err(resolver.Resolve(base::Context::Background(), Summary(expiry))),
               ErrProductAgentResolutionUnavailable);
}

TEST_F(ProductJoinResolverTest, AnOfferOutlivingTheIntentDoesNotMatch) {
  ASSERT_FALSE(Remember(expiry));
  EXPECT_ERROR(Err(resolver.Resolve(base::Context::Background(), Summary(expiry + 1))),
               ErrProductAgentResolutionUnavailable);
  EXPECT_TRUE(resolver.Resolve(base::Context::Background(), Summary(expiry)));
}

TEST_F(ProductJoinResolverTest, AnOfferForAnotherAgentGrantOrCompanionDoesNotMatch) {
  using Edit = std::function<void(cspjoinflow::OfferSummary&)>;
  const std::vector<std::pair<const char*, Edit>> rows = {
      {"name", [](auto& s) { s.AgentDisplayName += " "; }},
      {"agent", [](auto& s) { s.AgentPublicID = cspidentity::PublicID(987654322); }},
      {"fingerprint", [](auto& s) { s.AgentFingerprint[31] ^= 1; }},
      {"grant", [](auto& s) { s.RequestedGrantDigest[0] ^= 1; }},
      {"companion", [](auto& s) { s.CompanionPublicID = cspidentity::PublicID(123456788); }},
  };
  ASSERT_FALSE(Remember(expiry));
  for (const auto& [name, edit] : rows) {
    SCOPED_TRACE(name);
    auto s = Summary(expiry);
    edit(s);
    EXPECT_ERROR(Err(resolver.Resolve(base::Context::Background(), s)),
                 ErrProductAgentResolutionUnavailable);
  }
  // None of them used the resolution up.
  EXPECT_TRUE(resolver.Resolve(base::Context::Background(), Summary(expiry)));
}

TEST_F(ProductJoinResolverTest, AnExpiredResolutionIsGoneAtTheNextResolve) {
  ASSERT_FALSE(Remember(expiry));
  clock = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(expiry));
  EXPECT_ERROR(Err(resolver.Resolve(base::Context::Background(), Summary(expiry))),
               ErrProductAgentResolutionUnavailable);
}

TEST_F(ProductJoinResolverTest, ResolveRefusesABadSummaryOrClock) {
  using Edit = std::function<void(cspjoinflow::OfferSummary&)>;
  const std::vector<std::pair<const char*, Edit>> rows = {
      {"public ID", [](auto& s) { s.AgentPublicID = cspidentity::PublicID(99999999); }},
      {"fingerprint", [](auto& s) { s.AgentFingerprint.fill(0); }},
      {"grant", [](auto& s) { s.RequestedGrantDigest.fill(0); }},
      {"expiry", [](auto& s) { s.ExpiresAt = Time(); }},
  };
  ASSERT_FALSE(Remember(expiry));
  for (const auto& [name, edit] : rows) {
    SCOPED_TRACE(name);
    auto s = Summary(expiry);
    edit(s);
    EXPECT_ERROR(Err(resolver.Resolve(base::Context::Background(), s)),
                 ErrProductAgentResolutionRejected);
  }
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_ERROR(Err(resolver.Resolve(ended, Summary(expiry))), ErrProductAgentResolutionRejected);

  clock = base::WallTime();
  EXPECT_ERROR(Err(resolver.Resolve(base::Context::Background(), Summary(expiry))),
               ErrCompanionJoinTimeUnavailable);
  productJoinResolver clockless(nullptr);
  EXPECT_ERROR(Err(clockless.Resolve(base::Context::Background(), Summary(expiry))),
               ErrCompanionJoinTimeUnavailable);
}

TEST_F(ProductJoinResolverTest, RememberRefusesWhatDoesNotProject) {
  EXPECT_ERROR(Err(resolver.rememberAuthenticated(Intent(expiry), Time(), Agent())),
               ErrProductJoinProjectionUnavailable);
  EXPECT_ERROR(Err(resolver.rememberAuthenticated(Intent(expiry), AtMillis(expiry), Agent())),
               ErrProductJoinResolutionRejected);
  cspidentity::Binding renamed = Agent();
  renamed.DisplayName = "Another Phone";
  EXPECT_ERROR(Err(resolver.rememberAuthenticated(Intent(expiry), intentTime, renamed)),
               ErrProductJoinResolutionRejected);
  base::Bytes trailing = Intent(expiry);
  trailing.push_back(0);
  EXPECT_ERROR(Err(resolver.rememberAuthenticated(trailing, intentTime, Agent())),
               ErrProductJoinResolutionRejected);
}

TEST(ProductJoinResolution, FromAnIntentCopiesWhatAnOfferIsMatchedOn) {
  testkit::JoinFixture fx;
  testkit::JoinAgent agent(fx.agentKey.privateKey.view(), fx.intent);
  auto r = productJoinResolutionFromIntent(TESTKIT_MUST(agent.Intent()), fx.AgentBinding());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->binding.Equal(fx.AgentBinding()));
  EXPECT_TRUE(std::equal(r->requestedGrant.begin(), r->requestedGrant.end(),
                         fx.intent.RequestedGrantDigest.begin()));
  EXPECT_EQ(r->companionPublicID, cspidentity::PublicID(123456789));
  EXPECT_EQ(r->intentExpiresAt, AtMillis(fx.intent.ExpiresAtMS));

  cspidentity::Binding companion = fx.CompanionBinding();
  EXPECT_ERROR(Err(productJoinResolutionFromIntent(TESTKIT_MUST(agent.Intent()), companion)),
               ErrProductJoinResolutionRejected);
}

TEST(ProductBindingMatchesSummary, AllThirtyTwoBytesAndTheKindCount) {
  testkit::JoinFixture fx;
  const cspidentity::Binding b = fx.AgentBinding();
  const base::Bytes fp(b.Fingerprint.begin(), b.Fingerprint.end());
  EXPECT_TRUE(productBindingMatchesSummary(b.PublicID, b.DisplayName, fp, b));
  base::Bytes lastByte = fp;
  lastByte[31] ^= 0x80;
  EXPECT_FALSE(productBindingMatchesSummary(b.PublicID, b.DisplayName, lastByte, b));
  EXPECT_FALSE(
      productBindingMatchesSummary(b.PublicID, b.DisplayName, base::ByteView(fp).first(31), b));
  EXPECT_FALSE(productBindingMatchesSummary(b.PublicID, "support phone", fp, b));
  cspidentity::Binding companion = fx.CompanionBinding();
  EXPECT_FALSE(productBindingMatchesSummary(companion.PublicID, companion.DisplayName,
                                            companion.Fingerprint.view(), companion));
}

}  // namespace
}  // namespace cspcompanionrecords
