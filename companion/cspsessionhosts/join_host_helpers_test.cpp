#include "companion/cspsessionhosts/join_host_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/sync.h"
#include "base/testing/manual_clock.h"
#include "companion/cspidentity/binding.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNowMS = 1893456000000;  // 2030-01-01

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a;
  a.fill(b);
  return a;
}

cspidentity::Binding agentBinding(std::string_view kind = cspidentity::kKindAgent) {
  auto key = filled(7);
  auto b = cspidentity::NewBinding(cspidentity::Realm("example.test"), kind,
                                   cspidentity::PublicID(123456789), "Field Laptop", 1, key,
                                   base::WallTime::FromUnixMillis(kNowMS));
  EXPECT_TRUE(b.has_value());
  return *b;
}

cspjoinflow::OfferSummary offerFor(const cspidentity::Binding& agent) {
  cspjoinflow::OfferSummary o;
  o.OfferID = filled(1);
  o.AgentPublicID = agent.PublicID;
  o.AgentDisplayName = agent.DisplayName;
  std::copy(agent.Fingerprint.view().begin(), agent.Fingerprint.view().end(),
            o.AgentFingerprint.begin());
  o.RequestedGrantDigest = filled(2);
  o.EffectiveGrantDigest = filled(3);
  o.ExpiresAt = cspjoinflow::Time::FromWallTime(base::WallTime::FromUnixMillis(kNowMS + 60000));
  return o;
}

cspsupervisor::ConsentRequest request() {
  cspsupervisor::ConsentRequest r;
  r.Realm = cspidentity::Realm("example.test");
  r.EffectiveCapabilities = {"files.read", "shell"};
  r.AllowedRoots = {"/srv"};
  r.SupervisorRights = {"attach"};
  r.RevocationRights = {"self"};
  r.GlobalResourceRights = {"cpu"};
  r.Classifications = {cspsupervisor::CapabilityClassification{}};
  r.GrantVersion = 4;
  r.ReconnectWindow = 90s;
  r.AuthorizationExpiry = base::WallTime::FromUnixMillis(kNowMS + 8 * 3600 * 1000);
  r.AuthorizedAt = base::WallTime::FromUnixMillis(kNowMS);
  return r;
}

TEST(JoinHostHelpers, RunTimeoutKeepsOnlyLimitsUpToFiveMinutes) {
  struct Case {
    std::chrono::nanoseconds in, want;
  } cases[] = {{0s, 300s}, {-1s, 300s}, {301s, 300s}, {300s, 300s}, {120s, 120s}, {1ns, 1ns}};
  for (const auto& c : cases) EXPECT_EQ(joinRunTimeout(c.in), c.want) << c.in.count();
}

TEST(JoinHostHelpers, ConsentMustNameThisCompanion) {
  auto companion = agentBinding(cspidentity::kKindCompanion);
  auto named = request();
  named.CanonicalGrant = base::Bytes{'g', 'r', 'a', 'n', 't'};
  std::copy_n(companion.Fingerprint.view().begin(), 32, named.CompanionIdentity.begin());
  named.CompanionPublicID = companion.PublicID;
  named.CompanionName = companion.DisplayName;
  auto digest = joinConsentTarget(named, companion);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, *cspsupervisor::EffectiveGrantDigest(named.CanonicalGrant));

  struct Case {
    const char* name;
    void (*spoil)(cspsupervisor::ConsentRequest&);
  } cases[] = {
      {"another companion identity", [](auto& r) { r.CompanionIdentity[31] ^= 1; }},
      {"another public ID",
       [](auto& r) { r.CompanionPublicID = cspidentity::PublicID(111111111); }},
      {"another name", [](auto& r) { r.CompanionName = "Other PC"; }},
      {"another realm", [](auto& r) { r.Realm = cspidentity::Realm("other.test"); }},
      {"no canonical grant", [](auto& r) { r.CanonicalGrant.clear(); }},
  };
  for (const auto& c : cases) {
    auto bad = named;
    c.spoil(bad);
    auto r = joinConsentTarget(bad, companion);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrJoinConsentTargetRejected)) << c.name;
  }
}

TEST(JoinHostHelpers, ProposalNamesTheOfferedControllerAndRefusesBadOffers) {
  auto agent = agentBinding();
  auto offer = offerFor(agent);
  auto p = joinAttachmentProposal(offer, request());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ControllerName, "Field Laptop");
  EXPECT_EQ(p->ControllerPublicID, cspidentity::PublicID(123456789));
  EXPECT_EQ(p->ControllerIdentity, offer.AgentFingerprint);
  EXPECT_EQ(p->Profile, "link_join_v1");
  EXPECT_EQ(p->RequestedGrantHash, filled(2));
  EXPECT_EQ(p->ReconnectWindow, 90s);
  EXPECT_EQ(p->AuthorizationExpiry, request().AuthorizationExpiry);

  struct Case {
    const char* name;
    void (*spoil)(cspjoinflow::OfferSummary&);
  } cases[] = {
      {"public ID below range", [](auto& o) { o.AgentPublicID = cspidentity::PublicID(99999999); }},
      {"public ID above range",
       [](auto& o) { o.AgentPublicID = cspidentity::PublicID(1000000000); }},
      {"zero fingerprint", [](auto& o) { o.AgentFingerprint = {}; }},
      {"zero requested grant", [](auto& o) { o.RequestedGrantDigest = {}; }},
      {"empty name", [](auto& o) { o.AgentDisplayName.clear(); }},
  };
  for (const auto& c : cases) {
    auto bad = offer;
    c.spoil(bad);
    auto r = joinAttachmentProposal(bad, request());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrJoinProposalRejected)) << c.name;
  }
}

TEST(JoinHostHelpers, EffectiveConsentCopiesTheRequestWithItsOwnLists) {
  auto req = request();
  auto c = joinEffectiveConsent(req, filled(5), filled(6));
  EXPECT_EQ(c.GrantHash, filled(5));
  EXPECT_EQ(c.TranscriptHash, filled(6));
  EXPECT_EQ(c.ConsentRecordHash, cspsupervisor::Hash32{});
  EXPECT_EQ(c.GrantVersion, 4u);
  EXPECT_EQ(c.Capabilities, req.EffectiveCapabilities);
  EXPECT_EQ(c.AllowedRoots, req.AllowedRoots);
  EXPECT_EQ(c.SupervisorRights, req.SupervisorRights);
  EXPECT_EQ(c.RevocationRights, req.RevocationRights);
  EXPECT_EQ(c.GlobalResourceRights, req.GlobalResourceRights);
  EXPECT_EQ(c.Classifications.size(), 1u);
  EXPECT_EQ(c.AuthorizationExpiry, req.AuthorizationExpiry);
  EXPECT_EQ(c.AuthorizedAt, req.AuthorizedAt);
  EXPECT_NE(c.Capabilities.data(), req.EffectiveCapabilities.data());
  EXPECT_NE(c.AllowedRoots.data(), req.AllowedRoots.data());
}

TEST(JoinHostHelpers, OnlyTheOfferedCanonicalAgentMatches) {
  auto agent = agentBinding();
  auto offer = offerFor(agent);
  cspidentity::Realm realm("example.test");
  EXPECT_TRUE(bindingMatchesJoin(realm, agent, offer));

  auto shortFingerprint = agent;
  shortFingerprint.Fingerprint = base::NullableBytes(agent.Fingerprint.view().first(31));
  auto otherName = agent;
  otherName.DisplayName = "Other";
  auto otherID = offer;
  otherID.AgentPublicID = cspidentity::PublicID(123456780);
  auto otherFingerprint = offer;
  otherFingerprint.AgentFingerprint[0] ^= 1;
  EXPECT_FALSE(bindingMatchesJoin(realm, agentBinding(cspidentity::kKindCompanion), offer));
  EXPECT_FALSE(bindingMatchesJoin(realm, shortFingerprint, offer));
  EXPECT_FALSE(bindingMatchesJoin(realm, otherName, offer));
  EXPECT_FALSE(bindingMatchesJoin(realm, agent, otherID));
  EXPECT_FALSE(bindingMatchesJoin(realm, agent, otherFingerprint));
  EXPECT_FALSE(bindingMatchesJoin(cspidentity::Realm("other.test"), agent, offer));
}

TEST(JoinHostHelpers, DecisionLimitIsTheSmallerRemainingTime) {
  base::ManualContinuousClock clock(base::ContinuousTime::FromNanos(1000));
  auto now = base::WallTime::FromUnixMillis(kNowMS);
  auto offerIn = [&](std::int64_t ms) {
    return cspjoinflow::Time::FromWallTime(base::WallTime::FromUnixMillis(kNowMS + ms));
  };
  auto eightHours = base::WallTime::FromUnixMillis(kNowMS + 8 * 3600 * 1000);

  auto five =
      localJoinDecisionContext(base::Context::Background(), now, offerIn(5000), eightHours, clock);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(*five->ctx.Deadline() - clock.Now(), 5s);
  five->cancel();

  auto authFirst = localJoinDecisionContext(base::Context::Background(), now, offerIn(60000),
                                            base::WallTime::FromUnixMillis(kNowMS + 2000), clock);
  ASSERT_TRUE(authFirst.has_value());
  EXPECT_EQ(*authFirst->ctx.Deadline() - clock.Now(), 2s);
  authFirst->cancel();

  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  struct Case {
    const char* name;
    base::Context parent;
    base::WallTime now;
    cspjoinflow::Time offer;
    base::WallTime auth;
  } cases[] = {
      {"offer expired", base::Context::Background(), now, offerIn(-1), eightHours},
      {"offer expires now", base::Context::Background(), now, offerIn(0), eightHours},
      {"authorization passed", base::Context::Background(), now, offerIn(5000),
       base::WallTime::FromUnixMillis(kNowMS - 1)},
      {"zero now", base::Context::Background(), base::WallTime(), offerIn(5000), eightHours},
      {"zero offer expiry", base::Context::Background(), now, cspjoinflow::Time(), eightHours},
      {"parent ended", ended, now, offerIn(5000), eightHours},
  };
  for (const auto& c : cases) {
    auto r = localJoinDecisionContext(c.parent, c.now, c.offer, c.auth, clock);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrJoinOfferExpired)) << c.name;
  }
}

TEST(JoinHostHelpers, EndedContextCancelsAtOnceWithoutCallingBack) {
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  bool called = false;
  LocalJoinConsent confirm = [&](const base::Context&, const JoinConsentPrompt&) {
    called = true;
    return std::tuple<std::string, std::string, bool, base::Error>{"", "", true, base::Error()};
  };
  auto [text, mechanism, allow, err] = invokeLocalJoinConsent(ended, confirm, JoinConsentPrompt{});
  EXPECT_FALSE(allow);
  EXPECT_TRUE(base::Is(err, ErrJoinConsentCancelled));
  auto [t2, m2, a2, e2] = invokeLocalJoinConsent(base::Context::Background(), nullptr, {});
  EXPECT_TRUE(base::Is(e2, ErrJoinConsentCancelled));

  JoinAgentResolver resolve =
      [&](const base::Context&,
          const cspjoinflow::OfferSummary&) -> base::Result<cspidentity::Binding> {
    called = true;
    return agentBinding();
  };
  auto r = invokeJoinAgentResolver(ended, resolve, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrJoinResolverCancelled));
  EXPECT_FALSE(called);
}

TEST(JoinHostHelpers, AnswersArePassedOnAsTheyAre) {
  JoinConsentPrompt prompt;
  prompt.SAS = "ABCD2345";
  auto [text, mechanism, allow, err] = invokeLocalJoinConsent(
      base::Context::Background(),
      [](const base::Context&, const JoinConsentPrompt& p) {
        return std::tuple<std::string, std::string, bool, base::Error>{p.SAS, "compared", true,
                                                                       base::Error()};
      },
      prompt);
  EXPECT_EQ(text, "ABCD2345");
  EXPECT_EQ(mechanism, "compared");
  EXPECT_TRUE(allow);
  EXPECT_FALSE(err);

  auto agent = agentBinding();
  auto r = invokeJoinAgentResolver(
      base::Context::Background(),
      [&](const base::Context&,
          const cspjoinflow::OfferSummary& o) -> base::Result<cspidentity::Binding> {
        EXPECT_EQ(o.AgentDisplayName, "Field Laptop");
        return agent;
      },
      offerFor(agent));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Equal(agent));
}

// The callback outlives the wait: its late answer is dropped and its task
// still ends.
TEST(JoinHostHelpers, LateAnswersAreDroppedAndTheirTasksEnd) {
  auto entered = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  auto returned = std::make_shared<base::Signal>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, entered] {
    (void)entered->Wait(base::Context::Background());
    cancel();
  });
  auto [t, m, allow, err] = invokeLocalJoinConsent(
      ctx,
      [entered, release, returned](const base::Context&, const JoinConsentPrompt&) {
        entered->Notify();
        (void)release->Wait(base::Context::Background());
        struct onReturn {
          std::shared_ptr<base::Signal> s;
          ~onReturn() { s->Notify(); }
        } guard{returned};
        return std::tuple<std::string, std::string, bool, base::Error>{"", "", true, base::Error()};
      },
      {});
  EXPECT_FALSE(allow);
  EXPECT_TRUE(base::Is(err, ErrJoinConsentCancelled));
  release->Notify();
  EXPECT_FALSE(returned->Wait(base::Context::Background()));

  auto resolverEntered = std::make_shared<base::Signal>();
  auto resolverRelease = std::make_shared<base::Signal>();
  auto resolverReturned = std::make_shared<base::Signal>();
  auto [rctx, rcancel] = base::WithCancel(base::Context::Background());
  std::jthread resolverCanceller([&, resolverEntered] {
    (void)resolverEntered->Wait(base::Context::Background());
    rcancel();
  });
  auto agent = agentBinding();
  auto r = invokeJoinAgentResolver(
      rctx,
      [=](const base::Context&,
          const cspjoinflow::OfferSummary&) -> base::Result<cspidentity::Binding> {
        resolverEntered->Notify();
        (void)resolverRelease->Wait(base::Context::Background());
        struct onReturn {
          std::shared_ptr<base::Signal> s;
          ~onReturn() { s->Notify(); }
        } guard{resolverReturned};
        return agent;
      },
      {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrJoinResolverCancelled));
  resolverRelease->Notify();
  EXPECT_FALSE(resolverReturned->Wait(base::Context::Background()));
}

}  // namespace
}  // namespace cspsessionhosts
