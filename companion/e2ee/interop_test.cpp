// The bootstrap's Argon2id enrolment against an OPAQUE client we did not
// write: @serenity-kit/opaque (opaque-ke) in tools/opaque-peer with
// "argon2id-custom" {3, 65536, 4}. That library has no context, so the
// logins run in the context-free configuration, as the landed OPAQUE interop
// test does; registration (where the stretch acts) does not use the context.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "companion/cspopaque/opaque3dh.h"
#include "companion/e2ee/enroll.h"
#include "testkit/error_assert.h"
#include "testkit/npm_peer.h"
#include "testkit/opaque_client.h"
#include "testkit/opaque_configuration_peer.h"
#include "testkit/opaque_peer.h"

namespace e2ee {
namespace {

const std::string kPeerDir = std::string(QS_SOURCE_ROOT) + "/tools/opaque-peer";
const std::string kPassword = "00112233445566778899aabbccddeeff0011223344556677";
const std::string kBootstrapStretch = "3,65536,4";

std::map<std::string, std::string> Peer(const std::string& step,
                                        std::map<std::string, std::string> args) {
  return testkit::OpaquePeerStep(kPeerDir, step, args);
}

base::Bytes Hex(const std::string& s) { return base::FromHex(s).value_or(base::Bytes{}); }

class BootstrapInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_REQUIRE_NPM_PEER("opaque-peer", "@serenity-kit/opaque");
    ids_ = DeriveIdentities("session-interop", "123456789");
    credentials_ = ASSERT_VALUE(Enroll(base::AsBytes(kPassword), ids_.credentialID,
                                       base::AsBytes(ids_.clientIdentity),
                                       base::AsBytes(ids_.companionIdentity)));
    server_.emplace(testkit::OpaqueConfigurationPeer::WithoutContext());
    ASSERT_FALSE(server_->SetKeyMaterial(ASSERT_VALUE(decodeServerKeyMaterial(credentials_))));
  }

  // The peer logs in with `stretch` against our server holding `record`:
  // its session key and ours, or the peer's error.
  std::pair<std::string, std::string> PeerLogin(const base::Bytes& record,
                                                const std::string& stretch) {
    auto start = Peer("start-login", {{"password", kPassword}});
    EXPECT_EQ(start["status"], "0") << start["error"];
    auto ke1 = ASSERT_VALUE(cspopaque::ParseKE1(Hex(start["ke1"])));
    auto parsed = ASSERT_VALUE(cspopaque::ParseRegistrationRecord(record));
    auto ke2 = ASSERT_VALUE(server_->GenerateKE2(
        ke1, parsed, ids_.credentialID, base::AsBytes(ids_.clientIdentity), base::SystemRandom()));
    auto done = Peer("finish-login", {{"password", kPassword},
                                      {"state", start["state"]},
                                      {"ke2", base::ToHex(ke2.ke2)},
                                      {"client", ids_.clientIdentity},
                                      {"server", ids_.companionIdentity},
                                      {"ksf", stretch}});
    if (done["status"] != "0") return {"", "error: " + done["error"]};
    auto ke3 = ASSERT_VALUE(cspopaque::ParseKE3(Hex(done["ke3"])));
    auto secret = ASSERT_VALUE(cspopaque::Server::Finish(ke3, ke2.output));
    return {base::ToHex(secret.view()), done["sessionKey"]};
  }

  Identities ids_;
  Credentials credentials_;
  std::optional<cspopaque::Server> server_;
};

TEST_F(BootstrapInterop, PeerLogsInWithOurEnrolment) {
  auto [ours, theirs] = PeerLogin(credentials_.RegistrationRecord, kBootstrapStretch);
  EXPECT_EQ(ours.size(), 128u) << theirs;
  EXPECT_EQ(ours, theirs);
}

TEST_F(BootstrapInterop, PeerWithAnotherMemoryParameterFails) {
  auto [ours, theirs] = PeerLogin(credentials_.RegistrationRecord, "3,65535,4");
  EXPECT_TRUE(ours.empty());
  EXPECT_EQ(theirs.rfind("error: ", 0), 0u) << theirs;
}

TEST_F(BootstrapInterop, OurClientLogsInWithThePeersRegistration) {
  auto start = Peer("start-registration", {{"password", kPassword}});
  ASSERT_EQ(start["status"], "0") << start["error"];
  auto request = ASSERT_VALUE(cspopaque::ParseRegistrationRequest(Hex(start["request"])));
  auto response = ASSERT_VALUE(server_->RegistrationResponse(request, ids_.credentialID));
  auto finish = Peer("finish-registration", {{"password", kPassword},
                                             {"state", start["state"]},
                                             {"response", base::ToHex(response)},
                                             {"client", ids_.clientIdentity},
                                             {"server", ids_.companionIdentity},
                                             {"ksf", kBootstrapStretch}});
  ASSERT_EQ(finish["status"], "0") << finish["error"];
  auto record = ASSERT_VALUE(cspopaque::ParseRegistrationRecord(Hex(finish["record"])));

  testkit::OpaqueClient client(base::AsBytes(kPassword), base::AsBytes(ids_.clientIdentity),
                               base::AsBytes(ids_.companionIdentity), {}, base::SystemRandom(),
                               cspopaque::KsfId::kArgon2id);
  auto ke1 = ASSERT_VALUE(cspopaque::ParseKE1(ASSERT_VALUE(client.KE1())));
  auto ke2 = ASSERT_VALUE(server_->GenerateKE2(
      ke1, record, ids_.credentialID, base::AsBytes(ids_.clientIdentity), base::SystemRandom()));
  auto login = ASSERT_VALUE(client.KE3(ke2.ke2));
  auto secret = ASSERT_VALUE(
      cspopaque::Server::Finish(ASSERT_VALUE(cspopaque::ParseKE3(login.ke3)), ke2.output));
  EXPECT_EQ(base::ToHex(secret.view()), base::ToHex(login.sessionKey.view()));
}

}  // namespace
}  // namespace e2ee
