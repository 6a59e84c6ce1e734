// Published vectors: expand_message_xmd (RFC 9380), the OPRF (RFC 9497) and the
// OPAQUE-3DH real test vectors for ristretto255-SHA512 (RFC 9807), as published,
// from the package's testdata/.
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/cspopaque/opaque3dh.h"
#include "companion/cspopaque/oprf.h"
#include "companion/cspopaque/xmd.h"
#include "testkit/error_assert.h"
#include "testkit/opaque_client.h"
#include "testkit/python_peer.h"

namespace cspopaque {
namespace {

// Flattens a JSON file into "path -> leaf text" with python3, one leaf a line as
// "a.0.b<TAB>value"; strings keep their text, numbers their decimal form.
std::map<std::string, std::string> LoadFlat(const std::string& name) {
  const std::string path = std::string(QS_SOURCE_ROOT) + "/companion/cspopaque/testdata/" + name;
  const std::string script =
      "import json,sys\n"
      "def walk(p,v):\n"
      "  if isinstance(v,dict):\n"
      "    [walk(p+[k],x) for k,x in v.items()]\n"
      "  elif isinstance(v,list):\n"
      "    [walk(p+[str(i)],x) for i,x in enumerate(v)]\n"
      "  else:\n"
      "    print(\".\".join(p)+\"\\t\"+str(v))\n"
      "walk([],json.load(open(sys.argv[1])))\n";
  std::string command = std::string(testkit::kPython3) + " -c '" + script + "' '" + path + "'";
  std::map<std::string, std::string> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::string line;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe)) {
    line += buffer;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    auto tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    line.clear();
  }
  pclose(pipe);
  return out;
}

base::Bytes Hex(const std::string& hex) {
  auto bytes = base::FromHex(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(base::Bytes{});
}

std::string HexOf(base::ByteView v) { return base::ToHex(v); }

TEST(ExpandMessageXmdVectors, AllReproduce) {
  TESTKIT_REQUIRE_PYTHON3();
  auto flat = LoadFlat("expand-message-xmd-sha512-vectors.json");
  ASSERT_FALSE(flat.empty());
  base::Bytes dst = base::ToBytes(flat["DST"]);
  int count = 0;
  for (int i = 0; flat.count("tests." + std::to_string(i) + ".msg"); ++i) {
    std::string prefix = "tests." + std::to_string(i) + ".";
    std::size_t length = std::stoul(flat[prefix + "len_in_bytes"], nullptr, 16);
    auto out = ExpandMessageXmdSha512(base::AsBytes(flat[prefix + "msg"]), dst, length);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(HexOf(out->view()), flat[prefix + "uniform_bytes"]) << i;
    ++count;
  }
  EXPECT_GE(count, 5);
}

TEST(ExpandMessageXmd, RefusesOutOfRange) {
  EXPECT_FALSE(ExpandMessageXmdSha512({}, base::AsBytes("d"), 0));
  EXPECT_FALSE(ExpandMessageXmdSha512({}, base::AsBytes("d"), 255 * 64 + 1));
  EXPECT_TRUE(ExpandMessageXmdSha512({}, base::AsBytes("d"), 255 * 64));
  EXPECT_FALSE(ExpandMessageXmdSha512({}, base::Bytes(256, 'x'), 32));
}

TEST(OprfVectors, BaseModeRistretto255Reproduces) {
  TESTKIT_REQUIRE_PYTHON3();
  auto flat = LoadFlat("oprf-vectors.json");
  ASSERT_FALSE(flat.empty());
  int suites = 0, vectors = 0;
  for (int s = 0; flat.count(std::to_string(s) + ".identifier"); ++s) {
    std::string p = std::to_string(s) + ".";
    if (flat[p + "identifier"] != "ristretto255-SHA512" || flat[p + "mode"] != "0") continue;
    ++suites;
    auto keys = DeriveKeyPair(Hex(flat[p + "seed"]), Hex(flat[p + "keyInfo"]));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(HexOf(keys->privateKey.view()), flat[p + "skSm"]);
    for (int v = 0; flat.count(p + "vectors." + std::to_string(v) + ".Input"); ++v) {
      std::string q = p + "vectors." + std::to_string(v) + ".";
      base::Bytes input = Hex(flat[q + "Input"]);
      base::ScriptedRandom random(Hex(flat[q + "Blind"]));
      auto blinded = Blind(input, random);
      ASSERT_TRUE(blinded.has_value());
      EXPECT_EQ(HexOf(blinded->blind.view()), flat[q + "Blind"]);
      EXPECT_EQ(HexOf(blinded->blindedElement), flat[q + "BlindedElement"]);
      auto evaluated = BlindEvaluate(keys->privateKey.view(), blinded->blindedElement);
      ASSERT_TRUE(evaluated.has_value());
      EXPECT_EQ(HexOf(*evaluated), flat[q + "EvaluationElement"]);
      auto output = Finalize(input, blinded->blind.view(), *evaluated);
      ASSERT_TRUE(output.has_value());
      EXPECT_EQ(HexOf(output->view()), flat[q + "Output"]);
      ++vectors;
    }
  }
  EXPECT_EQ(suites, 1);
  EXPECT_EQ(vectors, 2);
}

// The server derives only the private half of a credential's OPRF key, and
// evaluates on elements its message parsers decoded: both agree with the full
// operations.
TEST(OprfKeys, PrivateHalfAndDecodedEvaluationAgree) {
  base::ScriptedRandom random(base::Bytes(32, 0x42));
  auto input = Blind(base::ToBytes("input"), random);
  ASSERT_TRUE(input.has_value()) << input.error();
  for (std::uint8_t b : {0x00, 0x01, 0x7f, 0xff}) {
    const base::Bytes seed(kOprfSeedSize, b);
    auto pair = DeriveKeyPair(seed, base::AsBytes("OPAQUE-DeriveKeyPair"));
    auto scalar = DerivePrivateKey(seed, base::AsBytes("OPAQUE-DeriveKeyPair"));
    ASSERT_TRUE(pair.has_value() && scalar.has_value()) << int(b);
    EXPECT_EQ(HexOf(scalar->view()), HexOf(pair->privateKey.view())) << int(b);
    EXPECT_EQ(HexOf(ASSERT_VALUE(ScalarMultBase(scalar->view()))), HexOf(pair->publicKey))
        << int(b);
    auto fromBytes = BlindEvaluate(scalar->view(), base::ByteView(input->blindedElement));
    auto fromElement = BlindEvaluate(scalar->view(), input->blindedElement);
    ASSERT_TRUE(fromBytes.has_value() && fromElement.has_value()) << int(b);
    EXPECT_EQ(*fromBytes, *fromElement) << int(b);
  }
  EXPECT_FALSE(DerivePrivateKey(base::Bytes(31), {}).has_value());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(BlindEvaluate(base::Bytes(32, 0), input->blindedElement)),
                       ErrInvalidScalar));
}

// The ristretto255-SHA512 real vectors of RFC 9807, server side: registration
// response, KE2 from scripted nonces and key share, and the session key after the
// vector's KE3; the test client reproduces the client side of the same vectors.
TEST(OpaqueVectors, Ristretto255RealVectorsReproduce) {
  TESTKIT_REQUIRE_PYTHON3();
  auto flat = LoadFlat("opaque-vectors.json");
  ASSERT_FALSE(flat.empty());
  int reproduced = 0;
  for (int i = 0; flat.count(std::to_string(i) + ".config.Group"); ++i) {
    std::string p = std::to_string(i) + ".";
    if (flat[p + "config.Group"] != "ristretto255" || flat[p + "config.Fake"] != "False") continue;
    auto in = [&](const std::string& k) { return Hex(flat[p + "inputs." + k]); };
    auto mid = [&](const std::string& k) { return flat[p + "intermediates." + k]; };
    auto out = [&](const std::string& k) { return flat[p + "outputs." + k]; };
    const bool hasIdentities = flat.count(p + "inputs.client_identity") > 0;
    base::Bytes clientIdentity = hasIdentities ? in("client_identity") : base::Bytes{};
    base::Bytes serverIdentity = hasIdentities ? in("server_identity") : base::Bytes{};
    base::Bytes credentialId = in("credential_identifier");

    auto config = Configuration::Make(Hex(flat[p + "config.Context"]));
    ASSERT_TRUE(config.has_value());
    Server server(*config);
    KeyMaterial material;
    material.privateKey = base::SecretBytes(in("server_private_key"));
    base::Bytes pub = in("server_public_key");
    std::copy(pub.begin(), pub.end(), material.publicKey.begin());
    material.oprfSeed = base::SecretBytes(in("oprf_seed"));
    material.serverIdentity = serverIdentity;
    ASSERT_FALSE(server.SetKeyMaterial(std::move(material)));

    // Registration.
    auto request = ParseRegistrationRequest(Hex(out("registration_request")));
    ASSERT_TRUE(request.has_value());
    auto response = server.RegistrationResponse(*request, credentialId);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(HexOf(*response), out("registration_response")) << i;

    // Login.
    auto ke1 = ParseKE1(Hex(out("KE1")));
    ASSERT_TRUE(ke1.has_value());
    auto record = ParseRegistrationRecord(Hex(out("registration_upload")));
    ASSERT_TRUE(record.has_value());
    base::ScriptedRandom random(
        base::Concat({in("masking_nonce"), in("server_nonce"), in("server_keyshare_seed")}));
    auto ke2 = server.GenerateKE2(*ke1, *record, credentialId, clientIdentity, random);
    ASSERT_TRUE(ke2.has_value());
    EXPECT_EQ(HexOf(ke2->ke2), out("KE2")) << i;
    auto ke3 = ParseKE3(Hex(out("KE3")));
    ASSERT_TRUE(ke3.has_value());
    auto session = Server::Finish(*ke3, ke2->output);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(HexOf(session->view()), out("session_key")) << i;

    // A KE3 with one bit flipped is refused.
    KE3 wrong = *ke3;
    wrong.clientMac[0] ^= 1;
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(Server::Finish(wrong, ke2->output)), ErrClientAuthentication));

    // Client side through the test client, with the vector's blinds, nonces and
    // key share seed in the order the client draws them.
    base::ScriptedRandom clientRandom(
        base::Concat({in("blind_registration"), in("envelope_nonce"), in("blind_login"),
                      in("client_nonce"), in("client_keyshare_seed")}));
    testkit::OpaqueClient client(in("password"), clientIdentity, serverIdentity,
                                 Hex(flat[p + "config.Context"]), clientRandom);
    auto clientRequest = client.RegistrationRequest();
    ASSERT_TRUE(clientRequest.has_value());
    EXPECT_EQ(HexOf(*clientRequest), out("registration_request"));
    auto registration = client.FinalizeRegistration(Hex(out("registration_response")));
    ASSERT_TRUE(registration.has_value()) << registration.error();
    EXPECT_EQ(HexOf(registration->record), out("registration_upload"));
    EXPECT_EQ(HexOf(registration->exportKey.view()), out("export_key"));
    auto clientKE1 = client.KE1();
    ASSERT_TRUE(clientKE1.has_value());
    EXPECT_EQ(HexOf(*clientKE1), out("KE1"));
    auto login = client.KE3(Hex(out("KE2")));
    ASSERT_TRUE(login.has_value()) << login.error();
    EXPECT_EQ(HexOf(login->ke3), out("KE3"));
    EXPECT_EQ(HexOf(login->sessionKey.view()), out("session_key"));
    EXPECT_EQ(HexOf(login->exportKey.view()), out("export_key"));

    // The credential's OPRF key, derived as the server derives it.
    auto oprfSeed =
        base::crypto::HkdfExpand(base::crypto::HashAlgorithm::kSha512, in("oprf_seed"),
                                 base::Concat({credentialId, base::AsBytes("OprfKey")}), 32);
    ASSERT_TRUE(oprfSeed.has_value());
    auto oprfKey = DeriveKeyPair(oprfSeed->view(), base::AsBytes("OPAQUE-DeriveKeyPair"));
    ASSERT_TRUE(oprfKey.has_value());
    EXPECT_EQ(HexOf(oprfKey->privateKey.view()), mid("oprf_key"));
    ++reproduced;
  }
  EXPECT_EQ(reproduced, 2);
}

}  // namespace
}  // namespace cspopaque
