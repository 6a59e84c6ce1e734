#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/login_adoption_testing.h"
#include "companion/cspcompanionrecords/customer_runtime_join.h"
#include "companion/cspcompanionrecords/customer_runtime_testing.h"
#include "companion/cspcompanionruntime/local_access_scene_test.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "testkit/error_assert.h"

namespace cspcompanionruntime::local_access_test {
namespace {

using namespace std::chrono_literals;
using attachsupervisor::testing_util::Filled;
using csplocalaccess::ErrSessionPolicyUnavailable;
using csplocalaccess::Session;

TEST(LocalLoginLabelTest, MatchesTheIndependentReference) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspcompanionruntime/testdata/local_login_label.txt");
  std::string expected;
  std::getline(in, expected);
  ASSERT_EQ(expected.size(), 11u);
  csploginflow::OfferSummary summary;
  summary.AttachmentID = Filled<32>(0xA1);
  summary.ChannelSlotID = Filled<32>(0xB1);
  summary.Generation = 2;
  cspsessionhosts::CooperativeCandidateOverview candidate;
  candidate.BootGeneration = Filled<16>(0x11);
  EXPECT_EQ(ASSERT_VALUE(cspsessionhosts::localLoginLabel(summary, candidate)), expected);
  summary.Generation = 3;
  EXPECT_NE(ASSERT_VALUE(cspsessionhosts::localLoginLabel(summary, candidate)), expected);
}

TEST(LocalAccessSelectionTest, OneChoiceFinishedOnce) {
  auto s = cspsessionhosts::NewLocalAccessSelection(Label(1));
  EXPECT_EQ(ConnectionLabel(s), Label(1));
  EXPECT_EQ(cspsessionhosts::ConnectionLabel(nullptr), "");
  EXPECT_FALSE(ASSERT_VALUE(s->AgentUnavailable()));
  EXPECT_TRUE(base::Is(s->Select(false, "none"), ErrSessionPolicyUnavailable));  // invalid shape
  EXPECT_FALSE(s->SelectWithReceipt(true, "view", true));
  EXPECT_TRUE(base::Is(s->Select(true, "interactive"), ErrSessionPolicyUnavailable));
  EXPECT_TRUE(Refused(s->AgentUnavailable()));
  EXPECT_EQ(ASSERT_VALUE(s->finish(true)), (Session{{true, "view"}, Label(1), true}));
  EXPECT_TRUE(Refused(s->finish(true)));

  auto declined = cspsessionhosts::NewLocalAccessSelection(Label(1));
  EXPECT_EQ(ASSERT_VALUE(declined->finish(false)), Session{});
  EXPECT_TRUE(base::Is(declined->Select(true, "view"), ErrSessionPolicyUnavailable));
  auto empty = cspsessionhosts::NewLocalAccessSelection(Label(1));
  EXPECT_TRUE(Refused(empty->finish(true)));
  EXPECT_TRUE(Refused(empty->finish(false)));
}

TEST(LocalAccessSelectionTest, AReservationWithoutTheAgentRightNarrowsTheChoice) {
  cspcompanionrecords::testing::JoinWorld w;
  auto claims = w.rt.ReservationClaims();
  claims.Set(
      "rights",
      R"({"max_streaming_bitrate_kbps":2500,"file_transfer_allowed":true,"agent_api_allowed":false})");
  auto admission = ASSERT_VALUE(w.Join(w.rt.Reservation(claims)));

  auto view = ASSERT_VALUE(cspsessionhosts::newRuntimeLocalAccessSelection(Label(1), admission));
  EXPECT_TRUE(ASSERT_VALUE(view->AgentUnavailable()));
  ASSERT_FALSE(view->Select(true, "view"));
  EXPECT_EQ(ASSERT_VALUE(view->finish(true)), (Session{{false, "view"}, Label(1), false}));

  auto none = ASSERT_VALUE(cspsessionhosts::newRuntimeLocalAccessSelection(Label(1), admission));
  ASSERT_FALSE(none->Select(true, "none"));
  auto finished = none->finish(true);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Message(), "customer runtime proof rejected");
}

TEST_P(LocalAccessTest, SameKeyAcceptedUnchangedOnlyWithTheSameSession) {
  Login l = MakeLogin(0xA1, 0xB1, 1);
  ASSERT_FALSE(Remember(l, Chosen(Label(1))));
  EXPECT_FALSE(Remember(l, Chosen(Label(1))));
  EXPECT_TRUE(base::Is(Remember(l, Chosen(Label(1), true, "view")), ErrSessionPolicyUnavailable));
  EXPECT_EQ(ASSERT_VALUE(table().resolveLocalAccess(Snapshot(l))), Chosen(Label(1)));
}

TEST_P(LocalAccessTest, RememberRefusals) {
  struct Case {
    const char* name;
    std::function<void(Login&, Session&, base::WallTime&)> change;
  };
  const Case cases[] = {
      {"zero slot", [](Login& l, Session&, base::WallTime&) { l.summary.ChannelSlotID = {}; }},
      {"generation 0", [](Login& l, Session&, base::WallTime&) { l.summary.Generation = 0; }},
      {"grant version 0",
       [](Login& l, Session&, base::WallTime&) { l.candidate.GrantVersion = 0; }},
      {"other candidate",
       [](Login& l, Session&, base::WallTime&) { l.candidate.AttachmentID = Filled<32>(9); }},
      {"other boot",
       [](Login& l, Session&, base::WallTime&) { l.candidate.BootGeneration = Filled<16>(9); }},
      {"invalid session", [](Login&, Session& s, base::WallTime&) { s.Policy = {false, "none"}; }},
      {"zero time", [](Login&, Session&, base::WallTime& t) { t = base::WallTime(); }},
      {"offer expired", [](Login& l, Session&, base::WallTime& t) { t = l.summary.ExpiresAt; }},
  };
  for (const auto& c : cases) {
    Login l = MakeLogin(0xA1, 0xB1, 1);
    Session s = Chosen(Label(1));
    base::WallTime t = kNow;
    c.change(l, s, t);
    EXPECT_TRUE(base::Is(Remember(l, s, t), ErrSessionPolicyUnavailable)) << c.name;
  }
  Login l = MakeLogin(0xA1, 0xB1, 1);
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> two[] = {nullptr, nullptr};
  EXPECT_TRUE(
      base::Is(table().rememberLocalAccess(Chosen(Label(1)), l.summary, l.candidate, kNow, two),
               ErrSessionPolicyUnavailable));
  EXPECT_FALSE(Has(l));
}

TEST_P(LocalAccessTest, ACustomerAdmissionMustBoundTheSessionExactly) {
  cspcompanionrecords::testing::JoinWorld w;
  auto claims = w.rt.ReservationClaims();
  claims.Set(
      "rights",
      R"({"max_streaming_bitrate_kbps":2500,"file_transfer_allowed":true,"agent_api_allowed":false})");
  auto admission = ASSERT_VALUE(w.Join(w.rt.Reservation(claims)));
  Login l = MakeLogin(0xA1, 0xB1, 1);
  l.candidate.ConsentTranscriptHash = Filled<32>(0x5A);
  std::shared_ptr<cspcompanionrecords::customerRuntimeAdmission> one[] = {admission};
  auto remember = [&](const Session& s) {
    return table().rememberLocalAccess(s, l.summary, l.candidate, kNow, one);
  };
  EXPECT_TRUE(base::Is(remember(Chosen(Label(1), false, "view")),
                       ErrSessionPolicyUnavailable));  // no transcript
  admission->transcript = Filled<32>(0x5B);
  EXPECT_TRUE(base::Is(remember(Chosen(Label(1), false, "view")),
                       ErrSessionPolicyUnavailable));  // another one
  admission->transcript = l.candidate.ConsentTranscriptHash;
  EXPECT_TRUE(base::Is(remember(Chosen(Label(1), true, "view")),
                       ErrSessionPolicyUnavailable));  // would narrow
  EXPECT_FALSE(Has(l));
  ASSERT_FALSE(remember(Chosen(Label(1), false, "view")));
  EXPECT_EQ(
      table().LookupLocalAccess(cspsessionhosts::localAccessKey(l.summary, l.candidate))->admission,
      admission);
  // The same session under no admission is another record's content: refused.
  EXPECT_TRUE(base::Is(Remember(l, Chosen(Label(1), false, "view")), ErrSessionPolicyUnavailable));
}

TEST_P(LocalAccessTest, ReconnectKeepsItsLabelAndAnotherAttachmentCannotTakeIt) {
  Login first = MakeLogin(0xA1, 0xB1, 1);
  ASSERT_FALSE(Remember(first, Chosen(Label(1))));
  ASSERT_VALUE(table().resolveLocalAccess(Snapshot(first)));
  table().rememberLocalPresentation(Card(At(-1s), At(600s)), kNow, first.summary, first.candidate);

  Login reconnect = MakeLogin(0xA1, 0xB1, 2);
  cspsessionhosts::LocalAccessRekey rekeyed =
      table().rekeyLocalAccess(kNow, reconnect.summary, reconnect.candidate);
  ASSERT_TRUE(rekeyed.Ok);
  EXPECT_EQ(rekeyed.Session, Chosen(Label(1)));
  ASSERT_FALSE(Remember(reconnect, rekeyed.Session));
  auto view = table().LookupLocalAccessReceipt(
      cspsessionhosts::localAccessKey(reconnect.summary, reconnect.candidate), kNow);
  ASSERT_TRUE(view && view->Card);  // the card came over
  EXPECT_EQ(view->Card->Name, "Ada Helper");

  Login other = MakeLogin(0xA2, 0xB1, 1);
  EXPECT_TRUE(base::Is(Remember(other, Chosen(Label(1))), ErrSessionPolicyUnavailable));
}

TEST_P(LocalAccessTest, TheTableHoldsAtMost1024Records) {
  for (int i = 0; i < 1024; ++i) {
    Login l = MakeLogin(static_cast<std::uint8_t>(1 + i % 250),
                        static_cast<std::uint8_t>(1 + i / 250), 1);
    ASSERT_FALSE(Remember(l, Chosen(Label(i)))) << i;
  }
  EXPECT_TRUE(base::Is(Remember(MakeLogin(0xFF, 0xFF, 1), Chosen(Label(2000))),
                       ErrSessionPolicyUnavailable));
  EXPECT_FALSE(Remember(MakeLogin(1, 1, 1), Chosen(Label(0))));
}

TEST_P(LocalAccessTest, AnUnboundRecordEndsAtTheOfferExpiryOnTheContinuousClock) {
  Login l = MakeLogin(0xA1, 0xB1, 1);
  ASSERT_FALSE(Remember(l, Chosen(Label(1))));
  clock.Advance(59s);
  wall.Set(At(-3600s));  // set back: must not extend the record
  ASSERT_TRUE(table().LookupLocalAccessReceipt(
      cspsessionhosts::localAccessKey(l.summary, l.candidate), kNow));
  clock.Advance(1s);
  EXPECT_FALSE(table().LookupLocalAccessReceipt(
      cspsessionhosts::localAccessKey(l.summary, l.candidate), kNow));
  EXPECT_FALSE(Has(l));
}

TEST_P(LocalAccessTest, AnExpiredCardIsDroppedAndTheRecordKept) {
  Login l = MakeLogin(0xA1, 0xB1, 1);
  ASSERT_FALSE(Remember(l, Chosen(Label(1))));
  table().rememberLocalPresentation(Card(At(-1s), At(10s)), kNow, l.summary, l.candidate);
  const cspcompanionrecords::LocalAccessKey key =
      cspsessionhosts::localAccessKey(l.summary, l.candidate);
  ASSERT_TRUE(table().LookupLocalAccessReceipt(key, kNow)->Card);
  clock.Advance(10s);
  auto view = table().LookupLocalAccessReceipt(key, kNow);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->Card);
  EXPECT_EQ(view->Session, Chosen(Label(1)));
}

TEST_P(LocalAccessTest, RekeyIsNotOkWithoutACommittedEarlierGeneration) {
  Login first = MakeLogin(0xA1, 0xB1, 1);
  ASSERT_FALSE(Remember(first, Chosen(Label(1))));
  Login next = MakeLogin(0xA1, 0xB1, 2);
  EXPECT_FALSE(table().rekeyLocalAccess(kNow, next.summary, next.candidate).Ok);  // uncommitted
  ASSERT_VALUE(table().resolveLocalAccess(Snapshot(first)));
  EXPECT_TRUE(table().rekeyLocalAccess(kNow, next.summary, next.candidate).Ok);
  Login local = next;
  local.summary.LocalYRequired = true;
  EXPECT_FALSE(table().rekeyLocalAccess(kNow, local.summary, local.candidate).Ok);
  Login retiring = next;
  retiring.summary.RetiredAttachmentID = Filled<32>(0x99);
  EXPECT_FALSE(table().rekeyLocalAccess(kNow, retiring.summary, retiring.candidate).Ok);
}

TEST_P(LocalAccessTest, CommittingAGenerationRemovesOnlyOlderOnes) {
  Login g[5];
  for (int i = 1; i <= 4; ++i) {
    g[i] = MakeLogin(0xA1, 0xB1, static_cast<std::uint64_t>(i));
    ASSERT_FALSE(Remember(g[i], Chosen(Label(1))));
  }
  Login elsewhere = MakeLogin(0xA1, 0xB2, 1);
  ASSERT_FALSE(Remember(elsewhere, Chosen(Label(2))));
  ASSERT_VALUE(table().resolveLocalAccess(Snapshot(g[3])));
  EXPECT_FALSE(Has(g[1]));
  EXPECT_FALSE(Has(g[2]));
  EXPECT_TRUE(Has(g[3]));
  EXPECT_TRUE(Has(g[4]));
  EXPECT_TRUE(Has(elsewhere));
  EXPECT_TRUE(table()
                  .LookupLocalAccess(cspsessionhosts::localAccessKey(g[3].summary, g[3].candidate))
                  ->committed);
}

TEST_P(LocalAccessTest, AfterCloseTheTableKeepsNothing) {
  Login l = MakeLogin(0xA1, 0xB1, 1);
  ASSERT_FALSE(Remember(l, Chosen(Label(1))));
  ASSERT_VALUE(table().resolveLocalAccess(Snapshot(l)));
  cspsessionhosts::localAccessTable& t = table();
  closeRuntime();
  Login next = MakeLogin(0xA1, 0xB1, 2);
  EXPECT_TRUE(base::Is(t.rememberLocalAccess(Chosen(Label(1)), next.summary, next.candidate, kNow),
                       ErrSessionPolicyUnavailable));
  EXPECT_TRUE(Refused(t.resolveLocalAccess(Snapshot(l))));
  t.rememberLocalPresentation(Card(At(-1s), At(600s)), kNow, l.summary, l.candidate);
  EXPECT_FALSE(t.rekeyLocalAccess(kNow, next.summary, next.candidate).Ok);
  EXPECT_FALSE(t.LookupLocalAccess(cspsessionhosts::localAccessKey(l.summary, l.candidate)));
  // Selections are not tied to the runtime.
  auto s = cspsessionhosts::NewLocalAccessSelection(Label(1));
  EXPECT_FALSE(s->Select(true, "view"));
}

INSTANTIATE_TEST_SUITE_P(Runtimes, LocalAccessTest, kRuntimes, RuntimeName);

}  // namespace
}  // namespace cspcompanionruntime::local_access_test
