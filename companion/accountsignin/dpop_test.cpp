#include "companion/accountsignin/dpop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/encoding.h"
#include "base/testing/scripted_random.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/cspwire/json.h"
#include "testkit/error_assert.h"
#include "testkit/npm_peer.h"

namespace accountsignin {
namespace {

using testing::ReadNamedLines;

base::WallTime Seconds(std::int64_t s) { return base::WallTime::FromUnixMillis(s * 1000); }
const base::WallTime kTime = Seconds(1767225600);

DPoPKey MustNewKey() {
  auto key = NewDPoPKey();
  EXPECT_TRUE(key) << testkit::ErrorOf(key);
  return key ? *key : DPoPKey();
}

base::Bytes Hex(const std::string& hex) {
  auto b = base::FromHex(hex);
  EXPECT_TRUE(b.has_value());
  return b.value_or(base::Bytes());
}

std::string PayloadOf(const std::string& proof) {
  std::size_t a = proof.find('.'), b = proof.rfind('.');
  auto decoded = base::DecodeBase64urlStrict(proof.substr(a + 1, b - a - 1), 8192);
  EXPECT_TRUE(decoded.has_value());
  return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

TEST(DPoPKey, RestoresOnlyAP256KeyWhosePointBelongsToItsScalar) {
  auto keys = ReadNamedLines("dpop_keys.txt");
  for (const char* name : {"p256", "p256_handbuilt"}) {
    auto key = restoreDPoPKey(Hex(keys[name][0]));
    ASSERT_TRUE(key) << name << ": " << testkit::ErrorOf(key);
    EXPECT_EQ(key->Thumbprint(), keys[name][1]) << name;
  }
  base::Bytes trailing = Hex(keys["p256"][0]);
  trailing.push_back(0);
  const std::pair<const char*, base::Bytes> refused[] = {
      {"P-384", Hex(keys["p384"][0])},
      {"Ed25519", Hex(keys["ed25519"][0])},
      {"a foreign public point", Hex(keys["p256_foreign_point"][0])},
      {"a trailing byte", trailing},
      {"empty", base::Bytes()},
      {"4097 bytes", base::Bytes(4097, 0x30)},
  };
  for (const auto& [name, bytes] : refused) {
    EXPECT_TRUE(
        testkit::IsError(testkit::ErrorOf(restoreDPoPKey(bytes)), ErrAuthenticationRejected))
        << name;
  }
}

TEST(DPoPKey, TheStoredFormRestoresWithTheSameThumbprintAndPrintsRedacted) {
  DPoPKey key = MustNewKey();
  EXPECT_EQ(key.Thumbprint().size(), 43u);
  auto stored = key.privatePKCS8();
  ASSERT_TRUE(stored) << testkit::ErrorOf(stored);
  auto restored = restoreDPoPKey(stored->view());
  ASSERT_TRUE(restored) << testkit::ErrorOf(restored);
  EXPECT_EQ(restored->Thumbprint(), key.Thumbprint());
  EXPECT_NE(MustNewKey().Thumbprint(), key.Thumbprint());

  std::ostringstream plain;
  plain << key;
  EXPECT_EQ(plain.str(), "Telvora account key [redacted]");
  EXPECT_EQ(::testing::PrintToString(key), "Telvora account key [redacted]");

  DPoPKey none;
  EXPECT_TRUE(none.Thumbprint().empty());
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(none.privatePKCS8()), ErrAuthenticationRejected));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(none.TokenProof("https://a.test/t", "", kTime)),
                               ErrAuthenticationRejected));
}

// The claims text, byte for byte, against the independent script's output.
TEST(DPoPProof, ClaimsStandInAscendingOrderWithMarkupCharactersEscaped) {
  auto want = ReadNamedLines("dpop_claims.txt");
  DPoPKey key = MustNewKey();
  base::ScriptedRandom random(base::Bytes(32, 7));
  auto api = key.APIProof("POST", "https://api.example.test/api/native/v1/a&b", "access<token>",
                          "n<o>n&ce", base::ByteView(), kTime, random);
  ASSERT_TRUE(api) << testkit::ErrorOf(api);
  EXPECT_EQ(PayloadOf(*api), want["api_post"][0]);

  base::ScriptedRandom again(base::Bytes(32, 7));
  auto token = key.TokenProof(
      "https://issuer.example.test/realms/telvora-stage/protocol/openid-connect/token", "",
      base::WallTime::FromUnixMillis(1999), again);
  ASSERT_TRUE(token) << testkit::ErrorOf(token);
  EXPECT_EQ(PayloadOf(*token), want["token"][0]);

  auto header = base::DecodeBase64urlStrict(api->substr(0, api->find('.')), 1024);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(std::string(header->begin(), header->end()),
            R"({"alg":"ES256","jwk":)" + key.PublicJWK() + R"(,"typ":"dpop+jwt"})");
}

TEST(DPoPProof, APIProofLimits) {
  DPoPKey key = MustNewKey();
  const std::string origin = "https://api.example.test";
  struct Row {
    const char* method;
    std::string path;
    std::size_t body;
    bool ok;
  };
  const Row rows[] = {
      {"POST", "/api/native/v1/runtime/commit", 16384, true},
      {"POST", "/api/native/v1/runtime/commit", 16385, false},
      {"POST", "/api/native/v1/runtime/reserve", 16384, true},
      {"POST", "/api/native/v1/runtime/renew", 16384, true},
      {"POST", "/api/native/v1/runtime/release", 16384, true},
      {"POST", "/api/native/v1/runtime/commi%74", 8193, false},  // refused by the URL test anyway
      {"POST", "/api/native/v1/runtime/commit/", 8193, false},
      {"POST", "/api/native/v1/assignment", 8192, true},
      {"POST", "/api/native/v1/assignment", 8193, false},
      {"POST", "/api/native/v1/assignment", 0, true},
      {"GET", "/api/native/v1/runtime/commit", 0, true},
      {"GET", "/api/native/v1/contexts", 1, false},
      {"PUT", "/api/native/v1/contexts", 0, false},
      {"get", "/api/native/v1/contexts", 0, false},
  };
  for (const Row& row : rows) {
    base::Bytes body(row.body, 'b');
    auto proof = key.APIProof(row.method, origin + row.path, "at", "", body, kTime);
    EXPECT_EQ(bool(proof), row.ok) << row.method << " " << row.path << " " << row.body;
    if (!proof) {
      EXPECT_TRUE(testkit::IsError(proof.error(), ErrAuthenticationRejected));
    }
  }
  const std::string url = origin + "/api/native/v1/contexts";
  EXPECT_FALSE(key.APIProof("GET", url, "", "", {}, kTime));
  EXPECT_FALSE(key.APIProof("GET", url, std::string(16385, 'a'), "", {}, kTime));
  EXPECT_TRUE(key.APIProof("GET", url, std::string(16384, 'a'), "", {}, kTime));

  auto get = key.APIProof("GET", url, "at", "", {}, kTime);
  ASSERT_TRUE(get);
  EXPECT_NE(PayloadOf(*get).find("\"ath\":"), std::string::npos);
  EXPECT_EQ(PayloadOf(*get).find("urn:telvora:request-sha256"), std::string::npos);
}

TEST(DPoPProof, NonceAndTimeLimits) {
  DPoPKey key = MustNewKey();
  const std::string url = "https://issuer.example.test/token";
  struct Row {
    const char* name;
    std::string nonce;
    base::WallTime time;
    bool ok;
  };
  const Row rows[] = {
      {"256 printable bytes", std::string(256, '~'), kTime, true},
      {"257 bytes", std::string(257, 'n'), kTime, false},
      {"a space", "non ce", kTime, false},
      {"a control character",
       "non\x01"
       "ce",
       kTime, false},
      {"one second after the epoch", "", Seconds(1), true},
      {"just under one second", "", base::WallTime::FromUnixMillis(999), false},
      {"the epoch", "", Seconds(0), false},
      {"before the epoch", "", Seconds(-5), false},
      {"the zero time", "", base::WallTime(), false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(bool(key.TokenProof(url, row.nonce, row.time)), row.ok) << row.name;
  EXPECT_FALSE(key.TokenProof("http://issuer.example.test/token", "", kTime));
}

TEST(DPoPProof, TwoProofsOfOneRequestInOneSecondDiffer) {
  DPoPKey key = MustNewKey();
  auto a = key.TokenProof("https://issuer.example.test/token", "", kTime);
  auto b = key.TokenProof("https://issuer.example.test/token", "", kTime);
  ASSERT_TRUE(a && b);
  EXPECT_NE(PayloadOf(*a), PayloadOf(*b));
  EXPECT_NE(a->substr(a->rfind('.')), b->substr(b->rfind('.')));
}

// jose verifies our proofs with the key embedded in their header, and its
// RFC 7638 thumbprint of that key is ours.
TEST(DPoPProof, JoseVerifiesTheProofsAndAgreesOnTheThumbprint) {
  TESTKIT_REQUIRE_NPM_PEER("hostile-issuer", "jose");
  DPoPKey key = MustNewKey();
  const std::string api = "https://127.0.0.1:8443/api/native/v1/assignment";
  auto post =
      key.APIProof("POST", api, "at", std::string(43, 'N'), base::AsBytes("{\"a\":1}"), kTime);
  auto get =
      key.APIProof("GET", "https://127.0.0.1:8443/api/native/v1/contexts", "at", "", {}, kTime);
  auto token =
      key.TokenProof("https://127.0.0.1:8443/realms/r/protocol/openid-connect/token", "", kTime);
  ASSERT_TRUE(post && get && token);
  // Per process: test programs of the other builds may run at the same time.
  const std::string file =
      ::testing::TempDir() + "/dpop-proofs-" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream out(file);
    out << *post << "\n" << *get << "\n" << *token << "\n";
  }
  auto lines = testing::RunNode({testing::ToolDir("hostile-issuer") + "/dpop-verify.mjs", file});
  ASSERT_EQ(lines.size(), 3u);
  const std::string htus[] = {api, "https://127.0.0.1:8443/api/native/v1/contexts",
                              "https://127.0.0.1:8443/realms/r/protocol/openid-connect/token"};
  for (std::size_t i = 0; i < 3; ++i) {
    std::map<std::string, cspwire::JSONRaw> result;
    ASSERT_FALSE(cspwire::DecodeJSONObject(lines[i], 16384, result)) << lines[i];
    EXPECT_EQ(result["ok"].Text, "true") << lines[i];
    EXPECT_EQ(result["thumbprint"].Text, "\"" + key.Thumbprint() + "\"");
    std::map<std::string, cspwire::JSONRaw> payload;
    ASSERT_FALSE(cspwire::DecodeJSONObject(result["payload"].Text, 4096, payload));
    EXPECT_EQ(payload["htu"].Text, "\"" + htus[i] + "\"");
    EXPECT_EQ(payload["iat"].Text, "1767225600");
  }
  std::filesystem::remove(file);
}

TEST(ExactHTTPSURL, CanonicalFormTable) {
  struct Row {
    const char* url;
    bool exact;
  };
  const Row rows[] = {
      {"https://issuer.example.test/realms/telvora-stage", true},
      {"https://api.example.test", true},
      {"https://127.0.0.1:8443/realms/telvora-stage", true},
      {"https://[::1]:8443/x", true},
      {"https://a.test/p%2Fq", true},  // an escape that is needed stays
      {"https://a.test/p%20q", true},
      {"https://a.test/a:b@c!$&'()*+,;=", true},
      {"https://a.test/", true},
      {"HTTPS://a.test/x", false},
      {"Https://a.test/x", false},
      {"http://a.test/x", false},
      {"https://A.test/x", false},  // the host would be lowered
      {"https://a.test/x?", false},
      {"https://a.test/x?a=b", false},
      {"https://a.test/x#", false},
      {"https://a.test/x#f", false},
      {"https://user@a.test/x", false},
      {"https://user:pw@a.test/x", false},
      {"https://a.test/a b", false},
      {"https://a.test/a\\b", false},
      {"https://a.test/a\tb", false},
      {"https://a.test/a\r\nb", false},
      {"https://a.test/\xc3\xa4", false},
      {"https://a.test/%41", false},  // avoidable escape
      {"https://a.test/%2f", false},  // lower-case hex
      {"https://a.test/%2", false},
      {"https://a.test/./x", false},
      {"https://a.test/x/..", false},
      {"https://:443/x", false},
      {"https:///x", false},
      {"https://", false},
      {"https:a.test/x", false},        // opaque
      {"https://a.test:443/x", false},  // the default port is dropped
      {"https://a.test:/x", false},
      {"https://a.test:08443/x", false},
      {"https://a.test:65536/x", false},
      {"https://[::0001]/x", false},
      {"https://[::1/x", false},
      {"https://127.000.0.1/x", false},
      {"https://0x7f.0.0.1/x", false},
      {"https://1.2.3/x", false},
      {"https://a.test./x", false},
      {"https://a.b1.test/x", true},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(exactHTTPSURL(row.url), row.exact) << row.url;
}

}  // namespace
}  // namespace accountsignin
