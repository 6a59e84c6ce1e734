#include "companion/cspsessionhosts/join_approvals.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <tuple>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionrecords/customer_runtime_testing.h"
#include "companion/cspcompanionruntime/host_runtime_testing.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;
using cspcustomeraccess::testing::kSecondNS;
using cspsupervisor::testing_util::Filled;

const base::WallTime kJoinAt = base::WallTime::FromUnixMillis(1767225600000);

csplocalaccess::Session Session(bool agent = true, std::string media = "view") {
  return {{agent, std::move(media)}, "ABCDE-23456", false};
}

// A join on a real supervisor (temporary vault) that left its attachment
// "AUTHORIZED_AWAITING_CHANNEL", the join's candidate as the Join host
// remembers it, and the first login's summary and candidate.
class JoinApprovalTest : public cspsupervisor::testing_util::VaultTest {
 public:
  void Start(int maximum = 2, base::WallTime expiry = base::WallTime()) {
    auto started = ASSERT_VALUE(cspcompanionruntime::testing::StartHostRuntime(
        kind, {.MaximumAttachments = maximum, .CooperativePilot = true, .Revision = 3}, store,
        persistence.get(), clock, wall));
    runtime = started.runtime;
    closeRuntime = started.close;
    auto sup = runtime->supervisor();
    attachsupervisor::AttachmentProposal proposal =
        attachsupervisor::testing_util::SampleProposal();
    proposal.Profile = "link_join_v1";
    attachment = ASSERT_VALUE(sup->Propose(proposal));
    ASSERT_FALSE(sup->BeginAuthentication(attachment->ID));
    ASSERT_FALSE(sup->AuthenticationComplete(attachment->ID, transcript));
    auto request = attachsupervisor::testing_util::FullRequest();
    request.AuthorizedAt = kJoinAt;
    request.AuthorizationExpiry = expiry.IsZero() ? *kJoinAt.Add(1h) : expiry;
    consent = ASSERT_VALUE(sup->Authorize(attachment->ID, request));

    join = cooperativeCandidateOverview(&consent, attachment->BootGeneration, attachment->ID,
                                        attachment->Proposal);
    join.ControllerFingerprint = join.ControllerIdentity;
    login = join;
    login.Profile = std::string(kLoginProfile);
    summary.AttachmentID = attachment->ID.bytes();
    summary.Generation = 1;
  }
  void TearDown() override {
    if (closeRuntime) closeRuntime();
    runtime.reset();
    VaultTest::TearDown();
  }

  void Remember(const std::optional<csplocalaccess::PresentationCard>& card = std::nullopt,
                std::span<const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>>
                    customers = {}) {
    runtime->joinApprovals().rememberJoinApproval(wall.Now(), card, customers, join, session);
  }
  JoinApprovalUse Consume() {
    return runtime->joinApprovals().consumeJoinApprovalWithCustomer(wall.Now(), summary, login);
  }
  // A registered reservation admitted at this join (bound to its transcript).
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> Customer(bool agentRight = true) {
    customerWorld = std::make_unique<cspcompanionrecords::testing::JoinWorld>();
    auto claims = customerWorld->rt.ReservationClaims();
    if (!agentRight)
      claims.Set("rights", R"({"max_streaming_bitrate_kbps":2500,"file_transfer_allowed":true,)"
                           R"("agent_api_allowed":false})");
    auto admission = customerWorld->Join(customerWorld->rt.Reservation(claims));
    EXPECT_TRUE(admission) << testkit::ErrorOf(admission);
    if (!admission) return nullptr;
    (*admission)->transcript = transcript;
    return *admission;
  }
  void RememberWith(std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> customer) {
    const std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> one[] = {
        std::move(customer)};
    Remember(std::nullopt, one);
  }
  // Moves both clocks, as time passing does.
  void Pass(base::Duration d) {
    clock.Advance(d);
    wall.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }

  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(9'000'000'000)};
  base::ManualWallClock wall{kJoinAt};
  Hash32 transcript = attachsupervisor::testing_util::kTranscript;
  cspcompanionruntime::testing::HostRuntimeKind kind =
      cspcompanionruntime::testing::HostRuntimeKind::kFake;
  std::shared_ptr<SessionHostRuntime> runtime;
  std::function<void()> closeRuntime;
  std::shared_ptr<attachsupervisor::AttachmentContext> attachment;
  cspsupervisor::EffectiveConsent consent;
  CooperativeCandidateOverview join;
  CooperativeCandidateOverview login;
  csploginflow::OfferSummary summary;
  csplocalaccess::Session session = Session();
  std::unique_ptr<cspcompanionrecords::testing::JoinWorld> customerWorld;
};

csplocalaccess::PresentationCard Card(base::Duration left = 24h) {
  csplocalaccess::PresentationCard c;
  c.Name = "Ada";
  c.IssuedAt = *kJoinAt.Add(-1h);
  c.ValidUntil = *kJoinAt.Add(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  return c;
}

class JoinApprovalOver
    : public JoinApprovalTest,
      public ::testing::WithParamInterface<cspcompanionruntime::testing::HostRuntimeKind> {
 protected:
  JoinApprovalOver() { kind = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Runtimes, JoinApprovalOver,
                         ::testing::Values(cspcompanionruntime::testing::HostRuntimeKind::kFake,
                                           cspcompanionruntime::testing::HostRuntimeKind::kReal),
                         [](const auto& info) {
                           return std::string(
                               cspcompanionruntime::testing::HostRuntimeName(info.param));
                         });

TEST_P(JoinApprovalOver, TheFirstLoginTakesTheApprovedChoiceOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto card = Card();
  Remember(card);
  auto used = Consume();
  ASSERT_TRUE(used.ok);
  EXPECT_EQ(used.session, session);
  EXPECT_EQ(used.card, card);
  EXPECT_EQ(used.customer, nullptr);
  EXPECT_FALSE(Consume().ok);  // spent
}

// The Join host remembers the proposal as the run asked it (no reconnect
// window: the supervisor admits its default one) and the consent's windows
// to the nanosecond; the login's record holds them in whole milliseconds.
// The same windows so held still make the approval the login's.
TEST_P(JoinApprovalOver, WindowsHeldInOtherUnitsStillMatch) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(attachment->Proposal.ReconnectWindow, attachsupervisor::kDefaultReconnectWindow);
  join.ReconnectWindow = base::Duration::zero();
  for (base::Duration* w : {&login.IdleWindow, &login.ReconnectWindow, &login.ResumptionWindow})
    *w = std::chrono::duration_cast<std::chrono::milliseconds>(*w);
  login.ReconnectWindow = base::Duration::zero();
  ASSERT_NE(login.IdleWindow, join.IdleWindow)
      << "the fixture's windows have sub-millisecond parts";
  Remember();
  EXPECT_TRUE(Consume().ok);
  // A window that differs by a whole millisecond is another window.
  Remember();
  login.IdleWindow += 1ms;
  EXPECT_FALSE(Consume().ok);
}

// A closed producer's ended attachment takes its approval along, but only
// one remembered for the boot it ended in.
TEST_P(JoinApprovalOver, ForgettingByBootKeepsAnApprovalOfAnotherBoot) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Remember();
  std::array<std::uint8_t, 16> other = join.BootGeneration;
  other[0] ^= 1;
  runtime->joinApprovals().forgetJoinApprovalOfBoot(attachment->ID.bytes(), other);
  EXPECT_TRUE(Consume().ok);
  Remember();
  runtime->joinApprovals().forgetJoinApprovalOfBoot(attachment->ID.bytes(), join.BootGeneration);
  EXPECT_FALSE(Consume().ok);
}

// The card goes with the approval only while it is valid: at the remember
// and again at the consume.
TEST_P(JoinApprovalOver, TheCardTravelsOnlyWhileValid) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto nameless = Card();
  nameless.Name.clear();
  struct Case {
    const char* name;
    csplocalaccess::PresentationCard card;
    base::Duration later;
  } cases[] = {
      {"a card that does not validate", nameless, 0s},
      {"a card not yet issued",
       [] {
         auto c = Card();
         c.IssuedAt = *kJoinAt.Add(1s);
         return c;
       }(),
       0s},
      {"a card that ends before the login", Card(10s), 10s},
  };
  for (const auto& c : cases) {
    Remember(c.card);
    Pass(c.later);
    auto used = Consume();
    EXPECT_TRUE(used.ok) << c.name;
    EXPECT_EQ(used.card, std::nullopt) << c.name;
  }
}

struct ApprovalCase {
  const char* name;
  std::function<void(JoinApprovalTest&)> arrange;
  bool ok;
  int maximum = 2;
  base::Duration consentLife = 1h;
};
void PrintTo(const ApprovalCase& c, std::ostream* os) { *os << c.name; }

class JoinApprovalEdge
    : public JoinApprovalTest,
      public ::testing::WithParamInterface<
          std::tuple<ApprovalCase, cspcompanionruntime::testing::HostRuntimeKind>> {
 protected:
  JoinApprovalEdge() { kind = std::get<1>(GetParam()); }
};

TEST_P(JoinApprovalEdge, ConsumeAfter) {
  const ApprovalCase& c = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(
      Start(c.maximum,
            *kJoinAt.Add(std::chrono::duration_cast<std::chrono::milliseconds>(c.consentLife))));
  ASSERT_NO_FATAL_FAILURE(c.arrange(*this));
  EXPECT_EQ(Consume().ok, c.ok);
}

const ApprovalCase kApprovalCases[] = {
    {"unchanged", [](JoinApprovalTest& t) { t.Remember(); }, true},
    {"just before 300 s",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.Pass(300s - 1ms);
     },
     true},
    {"300 s later",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.Pass(300s);
     },
     false},
    {"300 s later with the wall clock set back an hour",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.clock.Advance(300s);
       t.wall.Advance(-1h);
     },
     false},
    {"generation 2 spends it",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.summary.Generation = 2;
       EXPECT_FALSE(t.Consume().ok);
       t.summary.Generation = 1;
     },
     false},
    {"a retired attachment",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.summary.RetiredAttachmentID = Filled<32>(0x01);
     },
     false},
    {"already CONNECTED",
     [](JoinApprovalTest& t) {
       t.Remember();
       auto sup = t.runtime->supervisor();
       auto channel = attachsupervisor::testing_util::ChannelFor(
           *t.attachment, t.consent, 9, attachsupervisor::ChannelState::kAbsent);
       const attachsupervisor::ChannelSlotID slot(Filled<32>(9));
       ASSERT_FALSE(sup->ReserveChannel(t.attachment->ID, channel, slot, 1));
       ASSERT_FALSE(sup->AdvanceChannel(t.attachment->ID, channel->ID,
                                        attachsupervisor::ChannelState::kHandshaking));
       ASSERT_FALSE(sup->BindChannel(t.attachment->ID, channel->ID));
       ASSERT_EQ(t.attachment->State(), attachsupervisor::AttachmentState::kConnected);
     },
     false},
    {"a differing capability",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.login.Capabilities = {"exec.run"};
     },
     false},
    {"a differing grant version",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.login.GrantVersion += 1;
     },
     false},
    {"approved for a differing classification",
     [](JoinApprovalTest& t) {
       t.join.Classifications.pop_back();
       t.Remember();
     },
     false},
    {"another fingerprint",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.login.ControllerFingerprint = Filled<32>(0x01);
     },
     false},
    {"only the consent record hash differs",
     [](JoinApprovalTest& t) {
       t.join.ConsentRecordHash = Filled<32>(0xEE);
       t.Remember();
     },
     true},
    {"only the Profile differs",
     [](JoinApprovalTest& t) {
       t.join.Profile = "link_join_v1";
       t.Remember();
     },
     true},
    {"the login is not a login",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.login.Profile = "link_join_v1";
     },
     false},
    {"times differ below a millisecond",
     [](JoinApprovalTest& t) {
       t.Remember();
       const auto ns = *t.login.AuthorizedAt.UnixNanos();
       t.login.AuthorizedAt = base::WallTime::FromUnixNanosFloor(ns + 999999);
     },
     true},
    {"the table of one is full",
     [](JoinApprovalTest& t) {
       auto other = t.join;
       other.AttachmentID = Filled<32>(0x0F);
       t.runtime->joinApprovals().rememberJoinApproval(t.wall.Now(), std::nullopt, {}, other,
                                                       t.session);
       t.Remember();
     },
     false, 1},
    {"a full table still takes one once the other expired",
     [](JoinApprovalTest& t) {
       auto other = t.join;
       other.AttachmentID = Filled<32>(0x0F);
       t.runtime->joinApprovals().rememberJoinApproval(t.wall.Now(), std::nullopt, {}, other,
                                                       t.session);
       t.Pass(300s);
       t.Remember();
     },
     true, 1, 2h},
    {"within a consent that ends 60 s after the join",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.Pass(59s);
     },
     true, 2, 60s},
    {"past a consent that ends 60 s after the join",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.Pass(60s);
     },
     false, 2, 60s},
    {"an invalid session",
     [](JoinApprovalTest& t) {
       t.session = Session(false, "none");
       t.Remember();
     },
     false},
    {"no transcript",
     [](JoinApprovalTest& t) {
       t.join.ConsentTranscriptHash = {};
       t.Remember();
     },
     false},
    {"two customer admissions",
     [](JoinApprovalTest& t) {
       std::vector<std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission>> two(2);
       t.Remember(std::nullopt, two);
     },
     false},
    {"a current customer reservation", [](JoinApprovalTest& t) { t.RememberWith(t.Customer()); },
     true},
    {"a customer reservation no longer current",
     [](JoinApprovalTest& t) {
       auto customer = t.Customer();
       t.customerWorld->rt.clock->Advance(base::Duration(114 * kSecondNS));  // of its 113 s
       t.RememberWith(customer);
     },
     false},
    {"a customer reservation lacking the agent right",
     [](JoinApprovalTest& t) { t.RememberWith(t.Customer(false)); }, false},
    {"the agent-less reservation for a session without the agent",
     [](JoinApprovalTest& t) {
       t.session = Session(false, "view");
       t.RememberWith(t.Customer(false));
     },
     true},
    {"a customer reservation ending before the login",
     [](JoinApprovalTest& t) {
       t.RememberWith(t.Customer());
       t.customerWorld->rt.clock->Advance(base::Duration(114 * kSecondNS));
     },
     false},
    {"a customer admission bound to another join",
     [](JoinApprovalTest& t) {
       auto customer = t.Customer();
       customer->transcript = Filled<32>(0x01);
       t.RememberWith(customer);
     },
     false},
    {"forgotten",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.runtime->joinApprovals().forgetJoinApproval(t.join.AttachmentID);
     },
     false},
    {"closed",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.runtime->joinApprovals().close();
     },
     false},
    {"runtime closed",
     [](JoinApprovalTest& t) {
       t.Remember();
       t.closeRuntime();
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(
    Table, JoinApprovalEdge,
    ::testing::Combine(::testing::ValuesIn(kApprovalCases),
                       ::testing::Values(cspcompanionruntime::testing::HostRuntimeKind::kFake,
                                         cspcompanionruntime::testing::HostRuntimeKind::kReal)),
    [](const ::testing::TestParamInfo<
        std::tuple<ApprovalCase, cspcompanionruntime::testing::HostRuntimeKind>>& info) {
      std::string name = cspcompanionruntime::testing::HostRuntimeName(std::get<1>(info.param));
      name.push_back('_');
      for (const char* p = std::get<0>(info.param).name; *p; ++p)
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      return name;
    });

}  // namespace
}  // namespace cspsessionhosts
