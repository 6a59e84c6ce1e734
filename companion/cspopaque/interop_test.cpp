// Our OPAQUE server against a client we did not write: @serenity-kit/opaque
// (opaque-ke compiled to WebAssembly), installed in tools/opaque-peer by the setup
// script. That library takes identities only as text and offers no context, so the
// link's CBOR identities and context cannot be given to it; the exchange is proven
// on the raw OPAQUE layer with the library's defaults (no context; identities the
// public keys, or text identities).
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/ct.h"
#include "companion/cspopaque/opaque3dh.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspopaque/server_setup_internal.h"
#include "testkit/error_assert.h"
#include "testkit/npm_peer.h"
#include "testkit/opaque_configuration_peer.h"
#include "testkit/opaque_peer.h"

namespace cspopaque {
namespace {

const std::string kPeerDir = std::string(QS_SOURCE_ROOT) + "/tools/opaque-peer";

std::map<std::string, std::string> Peer(const std::string& step,
                                        const std::map<std::string, std::string>& args) {
  return testkit::OpaquePeerStep(kPeerDir, step, args);
}

base::Bytes Hex(const std::string& s) { return base::FromHex(s).value_or(base::Bytes{}); }

struct InteropCase {
  std::string name;
  std::string clientIdentity;  // empty: the client's public key
  std::string serverIdentity;  // empty: the server's public key
};

class OpaqueInterop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(OpaqueInterop, IndependentClientRegistersAndLogsIn) {
  TESTKIT_REQUIRE_NPM_PEER("opaque-peer", "@serenity-kit/opaque");
  const InteropCase& c = GetParam();
  const std::string password = "interop-password-1";
  const base::Bytes credentialId = base::ToBytes("credential-7");

  // Our key material from a generated and loaded setup.
  base::Bytes fp(32, 0x22);
  auto identity = ASSERT_VALUE(EncodeServerIdentity("Interop Realm", fp));
  auto setup = ASSERT_VALUE(GenerateServerSetup("Interop Realm", fp, identity, 1));
  auto loaded = loadServerSetup(setup.SecretBytes.view());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  loaded->material.serverIdentity = base::ToBytes(c.serverIdentity);
  Server server(testkit::OpaqueConfigurationPeer::WithoutContext());
  ASSERT_FALSE(server.SetKeyMaterial(std::move(loaded->material)));

  std::map<std::string, std::string> ids;
  if (!c.clientIdentity.empty()) ids["client"] = c.clientIdentity;
  if (!c.serverIdentity.empty()) ids["server"] = c.serverIdentity;
  auto with = [&](std::map<std::string, std::string> m) {
    m.insert(ids.begin(), ids.end());
    return m;
  };

  // Registration.
  auto start = Peer("start-registration", {{"password", password}});
  ASSERT_EQ(start["status"], "0") << start["error"];
  auto request = ParseRegistrationRequest(Hex(start["request"]));
  ASSERT_TRUE(request.has_value());
  auto response = server.RegistrationResponse(*request, credentialId);
  ASSERT_TRUE(response.has_value());
  auto finish = Peer("finish-registration", with({{"password", password},
                                                  {"state", start["state"]},
                                                  {"response", base::ToHex(*response)}}));
  ASSERT_EQ(finish["status"], "0") << finish["error"];
  auto record = ParseRegistrationRecord(Hex(finish["record"]));
  ASSERT_TRUE(record.has_value()) << record.error();

  // Login with the right password: both sides hold the same 64-byte secret.
  auto login = Peer("start-login", {{"password", password}});
  ASSERT_EQ(login["status"], "0") << login["error"];
  auto ke1 = ParseKE1(Hex(login["ke1"]));
  ASSERT_TRUE(ke1.has_value());
  auto ke2 = server.GenerateKE2(*ke1, *record, credentialId, base::ToBytes(c.clientIdentity),
                                base::SystemRandom());
  ASSERT_TRUE(ke2.has_value()) << ke2.error();
  auto done = Peer(
      "finish-login",
      with({{"password", password}, {"state", login["state"]}, {"ke2", base::ToHex(ke2->ke2)}}));
  ASSERT_EQ(done["status"], "0") << done["error"];
  auto ke3 = ParseKE3(Hex(done["ke3"]));
  ASSERT_TRUE(ke3.has_value());
  auto secret = Server::Finish(*ke3, ke2->output);
  ASSERT_TRUE(secret.has_value()) << secret.error();
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_EQ(base::ToHex(secret->view()), done["sessionKey"]);

  // A wrong password: the peer refuses our KE2, so no KE3 is made.
  auto wrongStart = Peer("start-login", {{"password", "not-the-password"}});
  auto wrongKE1 = ParseKE1(Hex(wrongStart["ke1"]));
  ASSERT_TRUE(wrongKE1.has_value());
  auto wrongKE2 = server.GenerateKE2(*wrongKE1, *record, credentialId,
                                     base::ToBytes(c.clientIdentity), base::SystemRandom());
  ASSERT_TRUE(wrongKE2.has_value());
  auto refused = Peer("finish-login", with({{"password", "not-the-password"},
                                            {"state", wrongStart["state"]},
                                            {"ke2", base::ToHex(wrongKE2->ke2)}}));
  EXPECT_NE(refused["status"], "0");
  EXPECT_TRUE(refused.count("error"));
}

INSTANTIATE_TEST_SUITE_P(Peers, OpaqueInterop,
                         ::testing::Values(InteropCase{"DefaultIdentities", "", ""},
                                           InteropCase{"TextIdentities",
                                                       "controller@interop.example",
                                                       "companion.interop.example"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace cspopaque
