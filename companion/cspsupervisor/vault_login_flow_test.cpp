// One whole login of the enrolled controller (testkit::LoginDriver) against
// the companion's login half over the vault login store, after an
// enrollment through the real path: Resolve plans the channel, the OPAQUE
// login runs on the stored registration record and setup, and CommitChannel
// makes the channel durable.
#include <gtest/gtest.h>

#include <thread>

#include "companion/cspsupervisor/vault_login_store_testing.h"
#include "companion/cspwire/frame.h"
#include "testkit/error_assert.h"
#include "testkit/login_companion.h"
#include "testkit/login_driver.h"
#include "testkit/socketpair.h"

namespace cspsupervisor {
namespace {

class VaultLoginFlowTest : public testing_util::LoginVaultTest {};

TEST_F(VaultLoginFlowTest, EnrolledControllerLogsInAndTheChannelIsCommitted) {
  Enroll();
  clock.Set(At(2000));
  testkit::LoginDriver driver(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                              e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  auto [controllerEnd, companionEnd] = testkit::SocketPair();
  testkit::LoginCompanionConfig config;
  config.Store = &login;
  config.CompanionPrivate = e.fx.companionKey.privateKey.view();
  config.BootGeneration = Boot();
  config.Now = At(2000);
  testkit::LoginCompanionResult companion;
  std::jthread side([&] {
    companion = testkit::RunLoginCompanion(config, *companionEnd, *companionEnd);
    if (!companion.err.ok()) companionEnd->CloseWrite();
  });
  auto outcome = driver.RunToCommitted(*controllerEnd, *controllerEnd);
  if (!outcome) controllerEnd->CloseWrite();
  side.join();
  ASSERT_TRUE(companion.err.ok()) << companion.err;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->reconciliation.Status, 0u);
  ASSERT_TRUE(outcome->committed);
  EXPECT_TRUE(companion.committed);
  EXPECT_EQ(outcome->committed->AttachmentID, base::NullableBytes(Attachment()));
  EXPECT_EQ(outcome->committed->ChannelGeneration, 1u);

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
  ASSERT_FALSE(driver.SendRecord(*controllerEnd, base::AsBytes("app request")));
  auto up = ASSERT_VALUE(cspwire::ReadExpectedFrame(companionEnd.get(), cspwire::KindLoginSecure));
  auto request = companion.channel->Open(up.Payload);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(base::AsString(request->view()), "app request");
}

}  // namespace
}  // namespace cspsupervisor
