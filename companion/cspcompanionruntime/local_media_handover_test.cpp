#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/vocabulary.h"
#include "companion/cspcompanionrecords/connection_receipt_projection.h"
#include "companion/cspcompanionruntime/local_access_scene_test.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspsessionhosts/connection_receipt_runtime_ports.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsessionhosts/local_media_handover.h"
#include "testkit/error_assert.h"

namespace cspcompanionruntime::local_access_test {
namespace {

using namespace std::chrono_literals;
using csplocalaccess::ErrSessionPolicyUnavailable;
using csplocalaccess::Session;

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

INSTANTIATE_TEST_SUITE_P(Runtimes, LocalMediaHandoverTest, kRuntimes, RuntimeName);
INSTANTIATE_TEST_SUITE_P(Runtimes, LocalMediaHandoverTwoAttachmentsTest, kRuntimes, RuntimeName);
INSTANTIATE_TEST_SUITE_P(Runtimes, LocalAccessReceiptPortsTest, kRuntimes, RuntimeName);

}  // namespace
}  // namespace cspcompanionruntime::local_access_test
