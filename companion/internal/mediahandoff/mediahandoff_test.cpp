#include "companion/internal/mediahandoff/mediahandoff.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <fstream>
#include <sstream>

#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace mediahandoff {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNowSeconds = 1767225610;

std::string ReadData(const std::string& name) {
  std::ifstream in(
      std::string(qs_test::SourceRoot()) + "/companion/internal/mediahandoff/testdata/" + name,
      std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

turnaccess::Credentials Good() {
  turnaccess::Credentials c;
  c.NodeID = "turn-1.eu";
  c.URLs = {"turn:198.51.100.7:3478?transport=udp"};
  c.Username = "1767226200:grant";
  c.Password = turnaccess::SecretText("cGFzc3dvcmQtcGFzc3dvcmQ=");
  c.ExpiresAtSeconds = kNowSeconds + 300;
  c.RenewAfterSeconds = kNowSeconds + 200;
  return c;
}

class CaptureTest : public ::testing::Test {
 protected:
  std::shared_ptr<continuous::ManualClock> clock_ =
      std::make_shared<continuous::ManualClock>(5'000'000'000);
  base::CancelableContext ctx_ = base::WithCancel(base::Context::Background());
  continuous::WallTimeSource registry_ = [] {
    return base::WallTime::FromUnixMillis(kNowSeconds * 1000);
  };
  void TearDown() override { ctx_.cancel(); }

  base::Result<Captured> Run(const turnaccess::Credentials& c, std::string_view mode = "relay-udp",
                             std::string_view roots = "") {
    return Capture(ctx_.ctx, clock_, registry_, mode, c, base::AsBytes(roots));
  }
};

TEST(ValidOptionsTest, ModesAndRoots) {
  const std::string cert = ReadData("root.pem");
  for (std::string_view mode : {"auto", "auto-udp", "relay-tcp", "relay-tls", "relay-udp"})
    EXPECT_TRUE(ValidOptions(mode, {})) << mode;
  for (std::string_view mode : {"relay", "", "RELAY-UDP", "auto "})
    EXPECT_FALSE(ValidOptions(mode, {})) << mode;
  EXPECT_TRUE(ValidOptions("relay-tls", base::AsBytes(cert)));
  std::string padded = cert + std::string(32768 - cert.size(), '\n');
  EXPECT_TRUE(ValidOptions("relay-tls", base::AsBytes(padded)));
  padded.push_back('\n');
  EXPECT_FALSE(ValidOptions("relay-tls", base::AsBytes(padded)));
  EXPECT_FALSE(ValidOptions("relay-tls", base::AsBytes(std::string_view("no certificate here"))));
  EXPECT_FALSE(ValidOptions(
      "relay-tls", base::AsBytes(std::string_view(
                       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"))));
}

// A refused PEM leaves nothing in the thread's OpenSSL error queue, where the
// next TLS call on this thread would find it.
TEST(ValidOptionsTest, ARefusedPEMLeavesNoOpenSSLError) {
  ERR_clear_error();
  EXPECT_FALSE(ValidOptions("relay-tls", base::AsBytes(std::string_view("no certificate here"))));
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_FALSE(ValidOptions(
      "relay-tls", base::AsBytes(std::string_view(
                       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"))));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CaptureTest, PacksTheCredentialsWithTheAnchor) {
  const std::string cert = ReadData("root.pem");
  auto got = Run(Good(), "relay-tls", cert);
  ASSERT_TRUE(got) << testkit::ErrorOf(got);
  EXPECT_EQ(got->RenewalDelay, 200s);
  EXPECT_EQ(got->Participant.Mode, "relay-tls");
  EXPECT_EQ(got->Participant.Time, (continuous::OwnedTimeAnchor{kNowSeconds * 1'000'000'000,
                                                                5'000'000'000, 600'000'000'000}));
  EXPECT_EQ(base::AsString(got->Participant.Credentials.view()),
            R"({"node_id":"turn-1.eu","urls":["turn:198.51.100.7:3478?transport=udp"],)"
            R"("username":"1767226200:grant","password":"cGFzc3dvcmQtcGFzc3dvcmQ=",)"
            R"("expires_at_seconds":1767225910,"renew_after_seconds":1767225810})");
  EXPECT_EQ(base::AsString(got->Participant.RootsPEM), cert);
}

TEST_F(CaptureTest, Refusals) {
  struct Case {
    const char* name;
    void (*change)(turnaccess::Credentials&);
    bool ok;
  };
  const Case cases[] = {
      {"expiry + 15 s",
       [](turnaccess::Credentials& c) {
         c.ExpiresAtSeconds = kNowSeconds + 15;
         c.RenewAfterSeconds = kNowSeconds;
       },
       false},
      {"expiry + 16 s",
       [](turnaccess::Credentials& c) {
         c.ExpiresAtSeconds = kNowSeconds + 16;
         c.RenewAfterSeconds = kNowSeconds;
       },
       true},
      {"expiry + 600 s", [](turnaccess::Credentials& c) { c.ExpiresAtSeconds = kNowSeconds + 600; },
       true},
      {"expiry + 601 s", [](turnaccess::Credentials& c) { c.ExpiresAtSeconds = kNowSeconds + 601; },
       false},
      {"renewal at the expiry",
       [](turnaccess::Credentials& c) { c.RenewAfterSeconds = c.ExpiresAtSeconds; }, false},
      {"renewal 0", [](turnaccess::Credentials& c) { c.RenewAfterSeconds = 0; }, false},
      {"user name of 512 bytes",
       [](turnaccess::Credentials& c) { c.Username = std::string(512, 'u'); }, true},
      {"user name of 513 bytes",
       [](turnaccess::Credentials& c) { c.Username = std::string(513, 'u'); }, false},
      {"empty user name", [](turnaccess::Credentials& c) { c.Username.clear(); }, false},
      {"password of 513 bytes",
       [](turnaccess::Credentials& c) {
         c.Password = turnaccess::SecretText(std::string(513, 'p'));
       },
       false},
      {"empty password", [](turnaccess::Credentials& c) { c.Password = turnaccess::SecretText(); },
       false},
      {"bad node", [](turnaccess::Credentials& c) { c.NodeID = "Turn"; }, false},
      {"bad url", [](turnaccess::Credentials& c) { c.URLs = {"http://relay"}; }, false},
      {"no url", [](turnaccess::Credentials& c) { c.URLs.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    turnaccess::Credentials creds = Good();
    c.change(creds);
    auto got = Run(creds);
    if (c.ok) {
      EXPECT_TRUE(got) << testkit::ErrorOf(got);
    } else {
      EXPECT_RESULT_ERROR(got, icehandoff::ErrParticipantUnavailable);
    }
  }
  EXPECT_RESULT_ERROR(Run(Good(), "relay"), icehandoff::ErrParticipantUnavailable);
  EXPECT_RESULT_ERROR(Run(Good(), ""), icehandoff::ErrParticipantUnavailable);
}

TEST_F(CaptureTest, ARenewalAlreadyPastIsDueInOneSecond) {
  turnaccess::Credentials c = Good();
  c.RenewAfterSeconds = kNowSeconds - 30;
  auto got = Run(c);
  ASSERT_TRUE(got) << testkit::ErrorOf(got);
  EXPECT_EQ(got->RenewalDelay, 1s);
}

TEST_F(CaptureTest, ASlowRegistryTimeOrAnEndedContextFails) {
  registry_ = [this] {
    clock_->Advance(250ms + 1ns);
    return base::WallTime::FromUnixMillis(kNowSeconds * 1000);
  };
  EXPECT_RESULT_ERROR(Run(Good()), icehandoff::ErrParticipantUnavailable);
  registry_ = [this] {
    clock_->Advance(250ms);
    return base::WallTime::FromUnixMillis(kNowSeconds * 1000);
  };
  EXPECT_TRUE(Run(Good()));
  ctx_.cancel();
  EXPECT_RESULT_ERROR(Run(Good()), icehandoff::ErrParticipantUnavailable);
}

TEST(ParticipantTest, JSONFormMatchesTheIndependentEncoding) {
  turnaccess::Credentials c = Good();
  c.ExpiresAtSeconds = 1767226200;
  c.RenewAfterSeconds = 1767226000;
  icehandoff::Participant p;
  p.Mode = "relay-udp";
  p.Credentials = EncodeCredentials(c);
  p.Time = {1767225610000000000, 5000000000, 600000000000};
  p.RootsPEM = base::ToBytes(
      std::string_view("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  std::string json;
  icehandoff::AppendParticipantJSON(json, p);
  EXPECT_EQ(json, ReadData("participant.json"));
  p.Time = {INT64_MIN, INT64_MIN, INT64_MIN};
  json.clear();
  icehandoff::AppendParticipantJSON(json, p);
  EXPECT_LE(json.size(), icehandoff::ParticipantJSONBound(p));
  p.RootsPEM.clear();
  json.clear();
  icehandoff::AppendParticipantJSON(json, p);
  EXPECT_EQ(json.find("roots_pem"), std::string::npos);
}

TEST(ParticipantTest, PrintsNothingOfItsContent) {
  icehandoff::Participant p;
  p.Mode = "relay-udp";
  p.Credentials = EncodeCredentials(Good());
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(), "[private owned ICE participant]");
  EXPECT_EQ(p.String(), "[private owned ICE participant]");
  EXPECT_EQ(::testing::PrintToString(p), "[private owned ICE participant]");
  icehandoff::Participant copy = p.Clone();
  p.Wipe();
  EXPECT_TRUE(p.Credentials.empty());
  EXPECT_FALSE(copy.Credentials.empty());
}

}  // namespace
}  // namespace mediahandoff
