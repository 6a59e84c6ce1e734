#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/login_adoption_testing.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspcompanionrecords/connection_receipt_projection.h"
#include "companion/cspcompanionrecords/customer_runtime_join.h"
#include "companion/cspcompanionrecords/customer_runtime_testing.h"
#include "companion/cspcompanionruntime/local_access_scene_test.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsessionhosts/connection_receipt_runtime_ports.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsessionhosts/local_media_handover.h"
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

TEST_P(LocalMediaHandoverTwoAttachmentsTest, TwoOwnerRecordsRefuse) {
  auto second = Adopt(0xB3, 0x44, Chosen(Label(3)), 0xA2);
  ASSERT_FALSE(second.ChannelID.IsZero());
  ASSERT_VALUE(table().bindLocalAccess(false, kStream, second));
  EXPECT_TRUE(Refused(Prepare()));
}

TEST_P(LocalMediaHandoverTwoAttachmentsTest, ADirectRecordOfAnotherAttachmentRefuses) {
  auto other = Adopt(0xB3, 0x44, Chosen(Label(3), true, "view"), 0xA2);
  ASSERT_FALSE(other.ChannelID.IsZero());
  ASSERT_VALUE(table().bindLocalAccess(true, "", other));
  const std::string otherID = "link-" + base::EncodeBase64url(other.ChannelID.view());
  EXPECT_TRUE(
      Refused(table().prepareLocalMediaHandover(base::Context::Background(), otherID, kStream)));
  ASSERT_VALUE(Prepare())->cancel();  // the owner's own direct channel still serves
}

TEST_P(LocalMediaHandoverTest, DirectSessionIdentifiers) {
  const std::string id = DirectID();  // 22 characters for 16 bytes
  std::string nonCanonical = id;
  nonCanonical.back() = static_cast<char>(nonCanonical.back() + 1);  // unused bits set
  const base::Bytes b15(15, 0x43), b17(17, 0x43);
  const std::string refused[] = {id + "==", nonCanonical, "link-" + base::EncodeBase64url(b15),
                                 "link-" + base::EncodeBase64url(b17), id.substr(5)};
  for (const auto& text : refused) {
    EXPECT_TRUE(
        Refused(table().prepareLocalMediaHandover(base::Context::Background(), text, kStream)))
        << text;
  }
  ASSERT_VALUE(Prepare())->cancel();
}

TEST_P(LocalMediaHandoverTest, OneHandoverAtATime) {
  auto first = ASSERT_VALUE(Prepare());
  EXPECT_TRUE(Refused(Prepare()));
  first->cancel();
  auto second = ASSERT_VALUE(Prepare());
  EXPECT_EQ(ASSERT_VALUE(second->approve(base::Context::Background(), true, "view")),
            Chosen(Label(2), true, "view"));
  auto third = ASSERT_VALUE(Prepare());
  clock.Advance(115s);
  auto fourth = ASSERT_VALUE(Prepare());  // the third has expired
  third->cancel();                        // and does not clear the newer mark
  EXPECT_TRUE(Refused(Prepare()));
  fourth->cancel();
}

// A closed producer's ended attachment: its records of that boot go, and the
// handover they held comes back to be cancelled.
TEST_P(LocalMediaHandoverTest, ForgettingAnAttachmentTakesItsRecordsOfThatBootAndTheirHandover) {
  auto pending = ASSERT_VALUE(Prepare());
  const auto id = owner.Snapshot.AttachmentID;
  auto other = owner.Snapshot.BootGeneration.bytes();
  other[0] ^= 1;
  EXPECT_TRUE(table().forgetAttachmentRecords(id, attachsupervisor::BootGeneration(other)).empty());
  EXPECT_TRUE(Has(FromSnapshot(owner.Snapshot)));

  auto handovers = table().forgetAttachmentRecords(id, owner.Snapshot.BootGeneration);
  ASSERT_EQ(handovers.size(), 1u);
  EXPECT_EQ(handovers[0], pending);
  EXPECT_FALSE(Has(FromSnapshot(owner.Snapshot)));
  EXPECT_FALSE(Has(FromSnapshot(target.Snapshot)));
  handovers[0]->cancel();
  EXPECT_TRUE(Refused(pending->approve(base::Context::Background(), true, "view")));
}

// Retired through the runtime: a settled attachment that did not end (here
// denied) leaves its records; one that ended takes them and their handover.
TEST_P(LocalMediaHandoverTest, RetiringAnAttachmentThatEndedOtherwiseLeavesItsRecords) {
  auto real = std::dynamic_pointer_cast<Runtime>(runtime);
  if (!real) GTEST_SKIP() << "retirement is the runtime's own";
  auto a = real->supervisor()->Attachment(owner.Snapshot.AttachmentID);
  ASSERT_NE(a, nullptr);
  ASSERT_FALSE(a->terminate(attachsupervisor::AttachmentState::kDenied, "local_deny"));
  real->retireExternalAttachments({{a, a->BootGeneration}});
  EXPECT_TRUE(Has(FromSnapshot(owner.Snapshot)));
  EXPECT_TRUE(Has(FromSnapshot(target.Snapshot)));
}

TEST_P(LocalMediaHandoverTest, RetiringAnEndedAttachmentForgetsItsRecordsAndHandover) {
  auto real = std::dynamic_pointer_cast<Runtime>(runtime);
  if (!real) GTEST_SKIP() << "retirement is the runtime's own";
  auto pending = ASSERT_VALUE(Prepare());
  auto a = real->supervisor()->Attachment(owner.Snapshot.AttachmentID);
  ASSERT_NE(a, nullptr);
  ASSERT_FALSE(
      a->terminate(attachsupervisor::AttachmentState::kEnded, "temporary_producer_closed"));
  real->retireExternalAttachments({{a, a->BootGeneration}});
  EXPECT_FALSE(Has(FromSnapshot(owner.Snapshot)));
  EXPECT_FALSE(Has(FromSnapshot(target.Snapshot)));
  EXPECT_TRUE(Refused(pending->approve(base::Context::Background(), true, "view")));
}

TEST_P(LocalMediaHandoverTest, ApproveTakesExactlyTheRaisedPolicy) {
  const auto bg = base::Context::Background();
  for (auto [agent, media] :
       {std::pair{true, "none"}, std::pair{false, "interactive"}, std::pair{true, "loud"}}) {
    auto h = ASSERT_VALUE(Prepare());
    EXPECT_TRUE(Refused(h->approve(bg, agent, media))) << media;
    // A refused approve closed the handover, cleared its mark and changed nothing.
    EXPECT_TRUE(Refused(h->approve(bg, true, "interactive")));
    EXPECT_EQ(ASSERT_VALUE(targetReader()).Policy.Media, "view");
  }
  auto raise = ASSERT_VALUE(Prepare());
  EXPECT_EQ(ASSERT_VALUE(raise->approve(bg, true, "interactive")), Chosen(Label(2)));
  EXPECT_EQ(ASSERT_VALUE(targetReader()), Chosen(Label(2)));

  // Under an existing "interactive" only "interactive" is the expected policy.
  auto lower = ASSERT_VALUE(Prepare());
  EXPECT_TRUE(Refused(lower->approve(bg, true, "view")));
  auto same = ASSERT_VALUE(Prepare());
  EXPECT_EQ(ASSERT_VALUE(same->approve(bg, true, "interactive")), Chosen(Label(2)));
}

TEST_P(LocalMediaHandoverTest, ExpiresOnTheContinuousClockEvenWhenTheWallClockIsSetBack) {
  auto h = ASSERT_VALUE(Prepare());
  clock.Advance(115s);
  wall.Set(At(-600s));
  EXPECT_TRUE(Refused(h->approve(base::Context::Background(), true, "interactive")));
  wall.Set(kNow);
  ASSERT_VALUE(Prepare())->cancel();  // the mark was cleared
}

TEST_P(LocalMediaHandoverTest, BindingServesOneChannel) {
  EXPECT_TRUE(Refused(table().bindLocalAccess(true, "stream", target)));
  ASSERT_VALUE(table().bindLocalAccess(true, "", target));  // the same channel again
  attachsupervisor::CommittedApplicationBinding other = target;
  other.ChannelID = owner.ChannelID;
  EXPECT_TRUE(Refused(table().bindLocalAccess(true, "", other)));
  EXPECT_TRUE(Refused(table().bindLocalAccess(false, "", owner)));
}

TEST_P(LocalMediaHandoverTest, PrepareNeedsTheOwnerAndALiveContext) {
  EXPECT_TRUE(Refused(
      table().prepareLocalMediaHandover(base::Context::Background(), DirectID(), "phone-other")));
  EXPECT_TRUE(Refused(
      table().prepareLocalMediaHandover(base::Context::Background(), DirectID(), "-phone")));
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_TRUE(Refused(table().prepareLocalMediaHandover(ended.ctx, DirectID(), kStream)));
}

TEST_P(LocalMediaHandoverTest, AReaderOfASupersededGenerationRefuses) {
  Login next = FromSnapshot(owner.Snapshot);
  next.summary.Generation = owner.Snapshot.ChannelGeneration + 1;
  ASSERT_FALSE(Remember(next, Chosen(Label(1))));
  attachsupervisor::BindingSnapshot newer = owner.Snapshot;
  newer.ChannelGeneration = next.summary.Generation;
  ASSERT_VALUE(table().resolveLocalAccess(newer));
  EXPECT_TRUE(Refused(table().readBoundLocalAccess(owner)));
  EXPECT_EQ(ASSERT_VALUE(targetReader()).Policy.Media, "view");
}

TEST_P(LocalMediaHandoverTest, AClosedChannelRefusesTheApproval) {
  auto h = ASSERT_VALUE(Prepare());
  runtime->supervisor()->ApplicationBindingResolver()->CloseApplicationBinding(target.Handle);
  EXPECT_TRUE(Refused(h->approve(base::Context::Background(), true, "interactive")));
  Login l = FromSnapshot(target.Snapshot);
  auto view = table().LookupLocalAccessReceipt(
      cspsessionhosts::localAccessKey(l.summary, l.candidate), kNow);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Session.Policy.Media, "view");
  EXPECT_TRUE(Refused(targetReader()));
}

// The close waits for the approval's effect leases, so once it has returned
// the record no longer changes.
TEST_P(LocalMediaHandoverTest, AChannelCloseRacingApproveWaitsForTheLeases) {
  auto h = ASSERT_VALUE(Prepare());
  Login l = FromSnapshot(target.Snapshot);
  const cspcompanionrecords::LocalAccessKey key =
      cspsessionhosts::localAccessKey(l.summary, l.candidate);
  auto resolver = runtime->supervisor()->ApplicationBindingResolver();
  std::latch start(2);
  base::Result<Session> approved = base::Fail(ErrSessionPolicyUnavailable);
  std::thread approver([&] {
    start.arrive_and_wait();
    approved = h->approve(base::Context::Background(), true, "interactive");
  });
  start.arrive_and_wait();
  resolver->CloseApplicationBinding(target.Handle);
  auto afterClose = table().LookupLocalAccessReceipt(key, kNow);
  approver.join();
  auto final = table().LookupLocalAccessReceipt(key, kNow);
  ASSERT_TRUE(afterClose && final);
  EXPECT_EQ(afterClose->Session, final->Session);
  EXPECT_EQ(final->Session.Policy.Media, approved ? "interactive" : "view");
}

TEST_P(LocalAccessReceiptPortsTest, TheProjectionSeesTheBoundRecordThroughTheRuntime) {
  const Session wish{{true, "interactive"}, Label(7), true};
  auto binding = Adopt(0xB7, 0x47, wish);
  ASSERT_VALUE(table().bindLocalAccess(true, "", binding));
  cspsessionhosts::runtimeConnectionReceiptPorts ports(*runtime);
  auto projection =
      ASSERT_VALUE(cspcompanionrecords::connectionReceiptProjection(&ports, wish, binding));
  EXPECT_EQ(projection.Snapshot.ID, binding.AttachmentID);
  EXPECT_FALSE(projection.Card);

  Session other = wish;
  other.Policy.Media = "view";
  EXPECT_TRUE(Refused(cspcompanionrecords::connectionReceiptProjection(&ports, other, binding)));
  table().close();
  EXPECT_TRUE(Refused(cspcompanionrecords::connectionReceiptProjection(&ports, wish, binding)));
}

INSTANTIATE_TEST_SUITE_P(Runtimes, LocalAccessTest, kRuntimes, RuntimeName);
INSTANTIATE_TEST_SUITE_P(Runtimes, LocalMediaHandoverTest, kRuntimes, RuntimeName);
INSTANTIATE_TEST_SUITE_P(Runtimes, LocalMediaHandoverTwoAttachmentsTest, kRuntimes, RuntimeName);
INSTANTIATE_TEST_SUITE_P(Runtimes, LocalAccessReceiptPortsTest, kRuntimes, RuntimeName);

}  // namespace
}  // namespace cspcompanionruntime::local_access_test
