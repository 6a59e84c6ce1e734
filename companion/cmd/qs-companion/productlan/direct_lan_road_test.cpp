// The direct LAN road end to end, real but for the outside programs' seams:
// the LAN control with a start function around StartDirectLAN on 127.0.0.1
// (the real protocol host, callbacks, direct Join authenticator and join
// resolver), its invitation on Debian's mailbox server and taken by the
// Python wormhole client, the password bootstrap and join from testkit's
// controller with the join prompt shown by the packaged dialog's stand-in,
// a login whose agent call reaches the fake core through the native session
// registry, and the end of it all.
#include <gtest/gtest.h>

#include <string>

#include <signal.h>

#include "base/context.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/nativesession/nativesession_testing.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productlan/direct_lan_road_fixture_testing.h"
#include "companion/cmd/qs-companion/productlan/direct_lan_road_match_testing.h"
#include "companion/cmd/qs-companion/productlan/product_lan_control.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspconnectionreceipt/receipt_testing.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/csplogin/login.h"
#include "companion/cspwire/join.h"
#include "companion/cspwormhole/send.h"
#include "companion/cspwormhole/words.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/bootstrap_client.h"
#include "testkit/enroll_agent.h"
#include "testkit/error_assert.h"
#include "testkit/join_agent.h"
#include "testkit/lan_controller.h"
#include "testkit/login_driver.h"
#include "testkit/peer_process.h"
#include "testkit/wormhole_mailbox.h"

namespace productlan {
namespace {

using namespace std::chrono_literals;
using direct_lan_road_test::DirectLANRoad;
using direct_lan_road_test::FirstGroup;
using direct_lan_road_test::kEnrollPassword;
using direct_lan_road_test::Listening;

TEST_F(DirectLANRoad, InvitationBootstrapJoinLoginCallAndClose) {
  // 1. The operator opens LAN access; the phone takes the invitation.
  ASSERT_FALSE(lan->toggle());
  ASSERT_TRUE(console.WaitFor(kLANEnabled));
  const std::string code = ShownCode();
  ASSERT_FALSE(code.empty());
  auto expanded = ASSERT_VALUE(cspwormhole::ExpandDisplayCode(code));
  testkit::PeerProcess rx({"/bin/sh", "-c",
                           "exec /usr/bin/wormhole --appid '" + cspwormhole::ApplicationID() +
                               "' --relay-url '" + mailbox_->URL() + "' receive --only-text '" +
                               expanded + "' 2>/dev/null"});
  ASSERT_EQ(rx.Wait(60s), 0) << rx.output();
  const std::string payload = rx.output();
  EXPECT_NE(payload.find("\"search\":\"direct_lan_identity\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"address\":\"127.0.0.1:" + std::to_string(port) + "\""),
            std::string::npos)
      << payload;
  const auto found = FirstGroup(payload, "\"password\":\"([0-9a-f]{48})\"");
  ASSERT_TRUE(found.has_value()) << payload;
  const std::string password = *found;

  // 2. The controller bootstraps with that password and joins inside it.
  auto client = ASSERT_VALUE(Bootstrap(password));
  ASSERT_FALSE(client->Send(base::Context::Background(), "lan-bootstrap", "lan_join"));
  auto identity = ASSERT_VALUE(client->Read(base::Context::Background()));
  EXPECT_NE(identity.plaintext.find(
                R"("Kind":"companion","PublicID":123456789,"DisplayName":"Front desk")"),
            std::string::npos)
      << identity.plaintext;
  auto stream = ASSERT_VALUE(client->TakeStream());
  const auto intent = Intent();
  testkit::JoinAgent join(m.trust.Key("controller-a").privateKey.view(), intent);
  ASSERT_FALSE(join.RunToReadyAck(*stream, *stream));
  testkit::EnrollAgent enroll(base::AsBytes(kEnrollPassword), controller, companion,
                              join.TranscriptHash(), join.Keys().AgentConfirmation.view());
  ASSERT_FALSE(enroll.RunOverStream(join, *stream, *stream));
  EXPECT_TRUE(CredentialStored());
  // The person saw the join's comparison code in the dialog.
  EXPECT_EQ(joinPrompts.load(), 1);
  auto shown = dialog.Recorded();
  ASSERT_TRUE(shown.has_value());
  const auto sent = ASSERT_VALUE(csplocalaccess::DecodeDialogRequest(*shown));
  EXPECT_EQ(sent.ComparisonCode, join.SAS());
  ASSERT_FALSE(testkit::AwaitJoinEnd(*stream));
  (void)stream->Close();

  // 3. A new connection logs in; an agent call reaches the fake core.
  std::unique_ptr<cspcarrier::Conn> loginConn = Dial();
  testkit::LoginDriver driver(m.trust.Key("controller-a").privateKey.view(),
                              LoginIntent(intent, enroll), companion.IdentityKey.view(),
                              enroll.binding(), base::AsBytes(kEnrollPassword));
  auto outcome = ASSERT_VALUE(driver.RunToCommitted(*loginConn, *loginConn));
  ASSERT_TRUE(outcome.committed);
  EXPECT_EQ(loginPrompts.load(), 0) << "the first login after the join asks nobody";
  testkit::ApplicationController app(std::move(loginConn), driver.TakeChannel());
  const std::string call =
      R"({"request_id":"r1","operation":"companion_system_info","arguments":{},)"
      R"("deadline":{"kind":"controller_wait_until","unix_ms":)" +
      std::to_string(cspbootstrap::testing::NowMS() + 60000) + "}}";
  auto answer = ASSERT_VALUE(app.Request("r1", cspapplication::MethodCall, base::AsBytes(call)));
  const std::string result(base::AsString(answer.Payload));
  EXPECT_EQ(ASSERT_VALUE(linkapi::ReadResult(result)).State, "completed") << result;
  EXPECT_NE(result.find("\"operation\":\"system.info\""), std::string::npos) << result;
  // The core ran in that session: its session file names it and its
  // workspace lies in the session's directory.
  const std::string sessionDir = core.SessionRoot();
  ASSERT_FALSE(sessionDir.empty());
  const std::string sessionFile = core.RecordedSession();
  const auto named = FirstGroup(sessionFile, "\"session_id\":\"(link-[A-Za-z0-9_-]+)\"");
  ASSERT_TRUE(named.has_value()) << sessionFile;
  const std::string sessionID = *named;
  EXPECT_NE(sessionFile.find("\"workspace\":\"" + sessionDir + "/workspace\""), std::string::npos)
      << sessionFile;
  auto record = core.Record();
  ASSERT_EQ(record["pid"].size(), 1u);
  const pid_t corePid = std::stoi(record["pid"][0]);

  // 4. Closing the channel ends the core and its session; L closes the port.
  app.CloseWrite();
  ASSERT_FALSE(disconnected.Wait(base::Context::Background()));
  EXPECT_TRUE(nativesession::testing::Names(core.runRoot).empty());
  EXPECT_NE(::kill(corePid, 0), 0) << "the core is gone";
  EXPECT_RESULT_ERROR(
      registry->BulkRoots(sessionID, base::WallTime::FromUnixMillis(core.nowMS + 3'600'000)),
      nativesession::ErrSessionRetired);
  ASSERT_FALSE(lan->toggle());
  ASSERT_TRUE(console.WaitFor(kLANDisabled));
  EXPECT_FALSE(Listening(port));

  // 5. The receipt the person asked for at the join stands for that login:
  // signed by the companion's key at its start and its end, as openssl
  // checks it.
  const auto files = ReceiptFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = cspconnectionreceipt::testing::ReadWhole(files[0]);
  EXPECT_NE(text.find("\"signer_public_key_ed25519\": \"" +
                      base::EncodeBase64url(base::ByteView(companion.IdentityKey)) + "\""),
            std::string::npos)
      << text;
  auto checked = cspconnectionreceipt::testing::VerifyWithTools(files[0], scratch.path());
  EXPECT_EQ(checked["start_verifies"], "1");
  EXPECT_EQ(checked["end_present"], "1");
  EXPECT_EQ(checked["end_verifies"], "1");
  EXPECT_EQ(checked["end_sha256_ok"], "1");
}

}  // namespace
}  // namespace productlan
