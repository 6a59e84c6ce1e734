// One whole login of the enrolled controller (testkit::LoginDriver) against
// the companion's login half over the vault login store, after an
// enrollment through the real path: Resolve plans the channel, the OPAQUE
// login runs on the stored registration record and setup, and CommitChannel
// makes the channel durable.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "companion/cspsupervisor/vault_login_store_testing.h"
#include "companion/cspwire/frame.h"
#include "testkit/error_assert.h"
#include "testkit/login_companion.h"
#include "testkit/login_driver.h"
#include "testkit/socketpair.h"

namespace cspsupervisor {
namespace {

class VaultLoginFlowTest : public testing_util::LoginVaultTest {
 protected:
  struct Run {
    std::optional<testkit::LoginDriver> driver;
    std::unique_ptr<testkit::FdStream> controllerEnd, companionEnd;
    base::Result<testkit::LoginDriver::Outcome> outcome = base::Fail("no login");
    testkit::LoginCompanionResult companion;
  };

  // One login with the enrolled credential and no hints, in boot `boot`.
  std::unique_ptr<Run> LogIn(base::ByteView boot, base::WallTime at) {
    auto run = std::make_unique<Run>();
    clock.Set(at);
    run->driver.emplace(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                        e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
    auto [controllerEnd, companionEnd] = testkit::SocketPair();
    testkit::LoginCompanionConfig config;
    config.Store = &login;
    config.CompanionPrivate = e.fx.companionKey.privateKey.view();
    config.BootGeneration = boot;
    config.Now = at;
    std::jthread side([&] {
      run->companion = testkit::RunLoginCompanion(config, *companionEnd, *companionEnd);
      if (!run->companion.err.ok()) companionEnd->CloseWrite();
    });
    run->outcome = run->driver->RunToCommitted(*controllerEnd, *controllerEnd);
    if (!run->outcome) controllerEnd->CloseWrite();
    side.join();
    run->controllerEnd = std::move(controllerEnd);
    run->companionEnd = std::move(companionEnd);
    return run;
  }

  // The companion starts again: the same vault closed and opened, a new
  // persistence and login store over it.
  void Restart() {
    login = VaultLoginStore();
    shared.reset();
    ASSERT_NO_FATAL_FAILURE(Reopen());
    shared = std::move(persistence);
    auto made = NewVaultLoginStore(shared, e.fx.companionKey.privateKey.view(), random, clock);
    ASSERT_TRUE(made) << made.error();
    login = std::move(*made);
  }
};

TEST_F(VaultLoginFlowTest, EnrolledControllerLogsInAndTheChannelIsCommitted) {
  Enroll();
  auto run = LogIn(Boot(), At(2000));
  testkit::LoginDriver& driver = *run->driver;
  const testkit::LoginCompanionResult& companion = run->companion;
  ASSERT_TRUE(companion.err.ok()) << companion.err;
  ASSERT_TRUE(run->outcome) << run->outcome.error();
  EXPECT_EQ(run->outcome->reconciliation.Status, 0u);
  ASSERT_TRUE(run->outcome->committed);
  EXPECT_TRUE(companion.committed);
  EXPECT_EQ(run->outcome->committed->AttachmentID, base::NullableBytes(Attachment()));
  EXPECT_EQ(run->outcome->committed->ChannelGeneration, 1u);

  // The vault holds the channel: its slot with this login's transcript, and
  // the credential head's active graph on it.
  const vaultChannelSlot slot = ASSERT_VALUE(loadSlot(store, companion.plan.ChannelSlotID));
  EXPECT_EQ(slot.TranscriptHash, base::NullableBytes(base::ByteView(driver.TranscriptHash())));
  EXPECT_EQ(slot.LoginOfferID, driver.Offer().LoginOfferID);
  const LoadedHead head = Head();
  EXPECT_EQ(head.Head.Active.Generation, 1u);
  EXPECT_EQ(head.Head.Active.ChannelSlotID,
            base::NullableBytes(base::ByteView(companion.plan.ChannelSlotID)));

  // The channel carries the application afterwards.
  ASSERT_FALSE(driver.SendRecord(*run->controllerEnd, base::AsBytes("app request")));
  auto up =
      ASSERT_VALUE(cspwire::ReadExpectedFrame(run->companionEnd.get(), cspwire::KindLoginSecure));
  auto request = companion.channel->Open(up.Payload);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(base::AsString(request->view()), "app request");
}

// The enrollment's state and receipt stay with the credential's active graph
// after its first channel. After a restart (a new boot) they still do, and
// every later start's first Login gets a new attachment on a new slot that
// the local person confirms; the earlier slot goes with that commit.
TEST_F(VaultLoginFlowTest, TheEnrolledCredentialLogsInAgainAfterARestart) {
  Enroll();
  auto first = LogIn(Boot(), At(2000));
  ASSERT_TRUE(first->outcome) << first->outcome.error();
  ASSERT_TRUE(first->companion.committed) << first->companion.err;
  csplogin::Bytes32 previousSlot = first->companion.plan.ChannelSlotID;
  first.reset();

  for (std::uint8_t b : {0x51, 0x52}) {
    SCOPED_TRACE(int(b));
    ASSERT_NO_FATAL_FAILURE(Restart());
    const std::array<std::uint8_t, 16> boot = [&] {
      std::array<std::uint8_t, 16> out;
      out.fill(b);
      return out;
    }();
    auto again = LogIn(boot, At(3000 + b));
    ASSERT_TRUE(again->companion.err.ok()) << again->companion.err;
    ASSERT_TRUE(again->outcome) << again->outcome.error();
    const csplogin::ChannelPlan& plan = again->companion.plan;
    EXPECT_TRUE(plan.LocalYRequired);
    EXPECT_EQ(plan.RecoveryStatus, 0u);
    EXPECT_EQ(plan.ChannelGeneration, 1u);
    EXPECT_EQ(plan.RetiredAttachmentID, csplogin::Bytes32{});
    EXPECT_NE(plan.AttachmentID, e.attachment);
    ASSERT_TRUE(again->companion.committed);

    const LoadedHead head = Head();
    EXPECT_EQ(head.Head.Active.ChannelSlotID,
              base::NullableBytes(base::ByteView(plan.ChannelSlotID)));
    EXPECT_EQ(head.Head.Active.BootGeneration, base::NullableBytes(base::ByteView(boot)));
    EXPECT_EQ(head.Head.Active.ReceiptRecordID, base::NullableBytes(base::ByteView(ReceiptID())));
    EXPECT_TRUE(store.Get(ReceiptID()).second);
    EXPECT_TRUE(store.Get(StateID()).second);
    EXPECT_FALSE(store.Get(channelSlotID(previousSlot)).second);
    EXPECT_TRUE(store.Get(channelSlotID(plan.ChannelSlotID)).second);
    previousSlot = plan.ChannelSlotID;
  }
}

}  // namespace
}  // namespace cspsupervisor
