// The product controllers' steps through the fake relay: the relay
// bootstrap with the details M showed, then the Join and enrolment on the
// route its connection information names, with the start-up display's
// phases announced around the consent dialog.
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/e2e/product_controllers_scene.h"
#include "companion/cmd/qs-companion/e2e/relay_controller_steps.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspwire/json.h"
#include "companion/e2ee/identifiers.h"
#include "companion/framedrelay/dial.h"
#include "testkit/bootstrap_client.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/relay_controller.h"

namespace qscompanion::e2e::product_controllers {
namespace {

struct CopyAnswer {
  std::string connection_info;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&CopyAnswer::connection_info>("connection_info"));
  }
};

}  // namespace

void ProductControllers::JoinThroughRelay(TerminalSession& s, const RelayDetails& relay,
                                          Controller& c) {
  const auto admission = ControllerAdmission(trust_);
  auto route =
      e2ee::TemporaryBootstrapRoute(relay.relay, relay.computerID, base::AsBytes(relay.password));
  ASSERT_TRUE(route.has_value()) << route.error().Message();
  const std::vector<framedrelay::Carrier> carriers{
      {relayEndpoint_, [] { return base::SystemWallClock().Now(); }}};
  auto conn = framedrelay::DialWithCarrier(base::Context::Background(), relay.relay, "controller",
                                           *route, 0, "", &admission, carriers);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  testkit::BootstrapClientOptions options{relay.relay,    relay.computerID,          *route, "",
                                          relay.password, ControllerRelease(trust_), false};
  auto client =
      testkit::BootstrapClient::Handshake(base::Context::Background(), std::move(*conn), options);
  ASSERT_TRUE(client.has_value()) << client.error().Message() << "\n" << s.Output();
  ASSERT_FALSE((*client)->Send(base::Context::Background(), "bootstrap", "connection_info"));
  auto answered = (*client)->Read(base::Context::Background());
  ASSERT_TRUE(answered.has_value()) << answered.error().Message();
  CopyAnswer copy;
  ASSERT_FALSE(cspwire::DecodeJSONObject(answered->plaintext, 500000, copy)) << answered->plaintext;
  auto info = cspconnectioninfo::DecodeCopy(copy.connection_info);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_FALSE(info->body.ValidateReceipt(NowMS()));
  EXPECT_EQ(info->body.Companion.PublicID.Wire(), relay.computerID);
  EXPECT_EQ(info->body.RelayEndpoint.EndpointID, relayEndpoint_.EndpointID);
  client->reset();
  c.companion = info->body.Companion;

  auto grant = cspsessionhosts::maintenanceGrantDigest();
  ASSERT_TRUE(grant.has_value());
  c.intent = testkit::ProductJoinIntent(trust_, c.binding, c.companion,
                                        base::ByteView(grant->data(), grant->size()), NowMS());
  auto stream = testkit::DialRendezvousController(base::Context::Background(), trust_,
                                                  {c.keyName, c.binding}, c.companion, info->body,
                                                  relayEndpoint_, kRelayAudience, &admission);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  const std::size_t mark = s.Output().size();
  const long before = DialogRequests();
  // The registry holds the Join's lookup until the start-up display has
  // shown the pending start (after two seconds); the display hides while
  // the consent prompt is open and shows again for the Login.
  ASSERT_EQ(RegistryChange("fault hold operation join_lookup times 1"), "ok");
  JoinAndEnrol(s, c, **stream, mark, [&](TerminalSession&, std::size_t) {
    EXPECT_TRUE(announcements_->WaitFor(R"("phase":2,"visible":true})")) << ReadAll(dialogLog_);
    EXPECT_EQ(RegistryChange("release"), "ok");
    EXPECT_TRUE(announcements_->WaitFor(R"("phase":3,"visible":false})")) << ReadAll(dialogLog_);
    ReleaseDialog();
  });
  EXPECT_TRUE(announcements_->WaitFor(R"("phase":4,"visible":true})")) << ReadAll(dialogLog_);
  (void)(*stream)->Close();
  ExpectDialogDecided(s, mark, before, c.sas);
}

}  // namespace qscompanion::e2e::product_controllers
