// The bytes our writer and reader share, against answers an independent Python
// script (testdata/known_answers.py, cbor2 and python3-cryptography) computed
// from the written rules: the grant encoding and its user name digest, the
// credentials, the permit request, the permit body and both signature inputs and signatures,
// the session request and the exporter label.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/turnaccess/turnaccess.h"
#include "companion/turnaccess/turnaccess_testing.h"
#include "testkit/error_assert.h"
#include "testkit/python_peer.h"

namespace turnaccess {
namespace {

const std::string kDir = std::string(QS_SOURCE_ROOT) + "/companion/turnaccess/testdata/";

std::map<std::string, std::string> ReadAnswers(std::istream& in) {
  std::map<std::string, std::string> out;
  std::string name, value;
  while (in >> name >> value) out[name] = value;
  return out;
}

std::string Hex(base::ByteView v) { return base::ToHex(v); }

TEST(KnownAnswers, MatchTheIndependentScript) {
  std::ifstream file(kDir + "known_answers.txt");
  auto answers = ReadAnswers(file);
  ASSERT_EQ(answers.size(), 13u);

  fixture::Media f;
  const auto at = fixture::kNow;
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(f.grant))), answers["grant"]);
  EXPECT_EQ(Hex(base::crypto::Sha256(ASSERT_VALUE(cspwire::Marshal(f.grant)))),
            answers["grant_sha256"]);
  EXPECT_EQ(ASSERT_VALUE(grantUsername(f.grant)), answers["username_text"]);
  Credentials credentials;
  credentials.NodeID = f.grant.NodeID;
  credentials.URLs = {"turn:127.0.0.1:3478?transport=udp",
                      "turns:relay.example:5349?transport=tcp"};
  credentials.Username = ASSERT_VALUE(grantUsername(f.grant));
  credentials.Password = SecretText(base::EncodeBase64(base::Bytes(20, 0x5A)));
  credentials.ExpiresAtSeconds = f.grant.ExpiresAtSeconds;
  credentials.RenewAfterSeconds = RenewAfterSeconds(f.grant);
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(credentials))), answers["credentials"]);
  Credentials scripted;
  ASSERT_FALSE(cspwire::UnmarshalExact(base::FromHex(answers["credentials"]).value(), scripted));
  EXPECT_FALSE(scripted.ValidateFor(f.grant, at));
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(f.request))), answers["permit_request"]);
  EXPECT_TRUE(DecodePermitRequest(base::FromHex(answers["permit_request"]).value(), at));

  const SessionPermit permit = f.Permit();
  EXPECT_EQ(Hex(permit.Body), answers["permit_body"]);
  EXPECT_EQ(Hex(permitSignatureMessage(permit.Body)), answers["permit_signature_input"]);
  EXPECT_EQ(Hex(permit.Signature), answers["permit_signature"]);
  EXPECT_EQ(Hex(ASSERT_VALUE(cspwire::Marshal(permit))), answers["permit"]);
  EXPECT_EQ(Hex(ASSERT_VALUE(participantSignatureMessage(permit))),
            answers["participant_signature_input"]);
  auto request = ASSERT_VALUE(SignSessionRequest(permit, f.controllerKey.privateKey.view(), at));
  EXPECT_EQ(Hex(request), answers["session_request"]);
  SessionRequest decoded;
  ASSERT_FALSE(cspwire::UnmarshalExact(request, decoded));
  EXPECT_EQ(Hex(decoded.ParticipantSignature), answers["participant_signature"]);
  EXPECT_EQ(Hex(base::AsBytes(kTransportBindingLabel)), answers["exporter_label"]);

  // What the script made, our reader accepts.
  EXPECT_TRUE(VerifyPermitResponse(base::FromHex(answers["permit"]).value(), at, f.request));
  EXPECT_TRUE(VerifySessionRequest(base::FromHex(answers["session_request"]).value(),
                                   "media.qs.test", at, f.body.TransportBinding));
}

// The committed answers are what the script prints today.
TEST(KnownAnswers, ScriptStillPrintsThem) {
  TESTKIT_REQUIRE_PYTHON3("cbor2", "cryptography");
  FILE* pipe = ::popen(
      (std::string(testkit::kPython3) + " " + kDir + "known_answers.py 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << "known_answers.py failed";
  std::ifstream file(kDir + "known_answers.txt");
  std::stringstream committed;
  committed << file.rdbuf();
  EXPECT_EQ(out, committed.str());
}

}  // namespace
}  // namespace turnaccess
