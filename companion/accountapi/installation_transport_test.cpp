#include "companion/accountapi/installation_transport.h"

#include <gtest/gtest.h>

#include <sstream>

#include "companion/accountapi/account_testing.h"
#include "companion/accountapi/installation_testing.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace accountapi::testing {
namespace {

constexpr std::string_view kID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";
constexpr std::string_view kOrigin = "https://api.example";

class InstallationTransportTest : public ::testing::Test {
 protected:
  InstallationTransport Transport() {
    return InstallationTransport(anonymousEndpoint{std::string(kOrigin), http, clock});
  }
  std::string Grant(std::string_view grant) const {
    return "{\"version\":1,\"operation_id\":\"" + std::string(kID) + "\",\"grant\":\"" +
           std::string(grant) + "\"}";
  }

  std::shared_ptr<LosableTimeSource> time = std::make_shared<LosableTimeSource>();
  std::shared_ptr<accountsignin::accountClock> clock =
      std::make_shared<accountsignin::accountClock>(time,
                                                    [] { return base::SystemWallClock().Now(); });
  std::shared_ptr<RecordingHTTP> http = std::make_shared<RecordingHTTP>();
  InstallationKeys keys;
};

TEST_F(InstallationTransportTest, ASignedServiceGrantIsPostedAsItIs) {
  const std::string envelope = keys.Envelope("service-grant", kID);
  http->body = Grant("g.1");
  auto reply = ASSERT_VALUE(Transport().post(kBg, "service-grant", kID, base::AsBytes(envelope)));
  EXPECT_EQ(reply.Grant, "g.1");
  EXPECT_EQ(reply.Runtime, nullptr);
  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(http->sent[0].url, "https://api.example/api/native/v1/anonymous/service-grant");
  EXPECT_EQ(http->sent[0].body, envelope);
  EXPECT_EQ(http->sent[0].headers, (accountsignin::HeaderList{{"Content-Type", "application/json"},
                                                              {"Accept", "application/json"}}));

  // The runtime operations to their own paths, with runtime replies.
  http->body = "{\"version\":1,\"operation_id\":\"" + std::string(kID) + "\",\"lease\":\"l.1\"}";
  reply =
      ASSERT_VALUE(Transport().Post(kBg, "renew", kID, base::AsBytes(keys.Envelope("renew", kID))));
  ASSERT_NE(reply.Runtime, nullptr);
  EXPECT_EQ(reply.Runtime->Lease, "l.1");
  EXPECT_EQ(http->sent.back().url, "https://api.example/api/native/v1/anonymous/runtime/renew");
}

TEST_F(InstallationTransportTest, EnvelopesAndIdentifiersAreCheckedBeforeAnySend) {
  const std::string goodPayload = InstallationPayload("reserve", kID);
  struct Case {
    const char* name;
    std::string id;
    std::string envelope;
  };
  std::string trailing = base::EncodeBase64url(base::AsBytes(goodPayload));
  ASSERT_NE(trailing.size() % 4, 0u);  // the last character has unused bits
  trailing.back() = static_cast<char>(trailing.back() + 1);
  std::string padded = base::EncodeBase64url(base::AsBytes(goodPayload));
  while (padded.size() % 4) padded += '=';
  const std::vector<Case> cases = {
      {"an upper-case identifier", "0F8E6A52-3C1D-4B7E-9A05-6D2C8E1F4B93",
       RawEnvelope(B64(goodPayload))},
      {"35 characters", std::string(kID.substr(0, 35)), RawEnvelope(B64(goodPayload))},
      {"a hyphen at 9", "0f8e6a523-c1d-4b7e-9a05-6d2c8e1f4b93", RawEnvelope(B64(goodPayload))},
      {"padding", std::string(kID), RawEnvelope("\"" + padded + "\"")},
      {"non-canonical trailing bits", std::string(kID), RawEnvelope("\"" + trailing + "\"")},
      {"another operation id", std::string(kID),
       RawEnvelope(B64(InstallationPayload("reserve", "1f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93")))},
      {"an operation id that is a number", std::string(kID),
       RawEnvelope(B64(R"({"operation_id":7})"))},
      {"no operation id", std::string(kID), RawEnvelope(B64(R"({"version":1})"))},
      {"a payload that is an array", std::string(kID),
       RawEnvelope(B64("[\"" + std::string(kID) + "\"]"))},
      {"a payload over 11000 bytes", std::string(kID),
       RawEnvelope(B64("{\"operation_id\":\"" + std::string(kID) + "\",\"x\":\"" +
                       std::string(10960, 'x') + "\"}"))},
      {"version 2", std::string(kID), RawEnvelope(B64(goodPayload), "2")},
      {"a null member", std::string(kID), RawEnvelope("null")},
      {"a seventh member", std::string(kID),
       RawEnvelope(B64(goodPayload)).insert(1, "\"extra\":1,")},
      {"a member missing", std::string(kID),
       "{\"version\":1,\"payload\":" + B64(goodPayload) + "}"},
      {"an empty envelope", std::string(kID), ""},
      {"an envelope of 16385 bytes", std::string(kID), std::string(16385, ' ')},
  };
  for (const Case& c : cases)
    EXPECT_RESULT_ERROR(Transport().post(kBg, "reserve", c.id, base::AsBytes(c.envelope)),
                        ErrAuthenticationRejected)
        << c.name;
  // The payload of exactly 11000 bytes passes, as does an escaped identifier.
  std::string big = "{\"operation_id\":\"" + std::string(kID) + "\",\"x\":\"";
  big += std::string(11000 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 11000u);
  http->status = 404;
  http->body = R"({"error":"not_found"})";
  EXPECT_TRUE(base::As<RuntimeStatusError>(testkit::ErrorOf(
      Transport().post(kBg, "reserve", kID, base::AsBytes(RawEnvelope(B64(big)))))));
  EXPECT_TRUE(base::As<RuntimeStatusError>(testkit::ErrorOf(Transport().post(
      kBg, "reserve", kID,
      base::AsBytes(
          RawEnvelope(B64("{\"operation_id\":\"\\u0030" + std::string(kID.substr(1)) + "\"}")))))));
  EXPECT_EQ(http->sent.size(), 2u);

  // An unknown operation, an ended context, a missing transport.
  EXPECT_RESULT_ERROR(
      Transport().post(kBg, "refresh", kID, base::AsBytes(RawEnvelope(B64(goodPayload)))),
      ErrAuthenticationRejected);
  auto [ended, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_RESULT_ERROR(
      Transport().post(ended, "reserve", kID, base::AsBytes(keys.Envelope("reserve", kID))),
      ErrAuthenticationRejected);
  EXPECT_RESULT_ERROR(InstallationTransport().post(kBg, "reserve", kID,
                                                   base::AsBytes(keys.Envelope("reserve", kID))),
                      ErrAuthenticationRejected);
  EXPECT_EQ(http->sent.size(), 2u);
}

TEST_F(InstallationTransportTest, PlainPostIsForRenewAndReleaseOnly) {
  for (std::string_view op : {"service-grant", "reserve", "commit"})
    EXPECT_RESULT_ERROR(Transport().Post(kBg, op, kID, base::AsBytes(keys.Envelope(op, kID))),
                        ErrAuthenticationRejected)
        << op;
  EXPECT_TRUE(http->sent.empty());
}

TEST_F(InstallationTransportTest, ServiceGrantReplies) {
  const std::string envelope = keys.Envelope("service-grant", kID);
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"8192 characters", Grant(std::string(8192, 'g')), true},
      {"8193 characters", Grant(std::string(8193, 'g')), false},
      {"a space", Grant("g 1"), false},
      {"empty", Grant(""), false},
      {"an extra member", Grant("g").insert(1, "\"x\":1,"), false},
      {"version 2", "{\"version\":2,\"operation_id\":\"" + std::string(kID) + "\",\"grant\":\"g\"}",
       false},
      {"another operation id",
       "{\"version\":1,\"operation_id\":\"1f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93\",\"grant\":\"g\"}",
       false},
      {"a runtime reply",
       "{\"version\":1,\"operation_id\":\"" + std::string(kID) + "\",\"lease\":\"l\"}", false},
  };
  for (const Case& c : cases) {
    http->body = c.body;
    auto r = Transport().post(kBg, "service-grant", kID, base::AsBytes(envelope));
    if (c.ok)
      EXPECT_TRUE(r) << c.name;
    else
      EXPECT_RESULT_ERROR(r, ErrAuthenticationRejected) << c.name;
  }
}

TEST_F(InstallationTransportTest, StatusWordsOfTheInstallation) {
  struct Case {
    int status;
    std::string word;
    bool typed;
  };
  const std::vector<Case> cases = {
      {403, "no_consented_capability", true},
      {403, "rights_changed_reconnect", true},
      {403, "access_denied", true},
      {410, "session_duration_reached", true},
      {429, "capacity_exhausted", true},
      {403, "capacity_exhausted", false},
      {410, "no_consented_capability", false},
      {429, "temporarily_unavailable", false},
      {409, "sequence_conflict", true},
      {403, "session_duration_reached", false},
  };
  for (const Case& c : cases) {
    const std::string body = "{\"error\":\"" + c.word + "\"}";
    base::Error err = installationStatus(c.status, base::AsBytes(body));
    const auto* typed = base::As<RuntimeStatusError>(err);
    if (!c.typed) {
      EXPECT_ERROR(err, ErrAuthenticationRejected) << c.status << " " << c.word;
      continue;
    }
    ASSERT_NE(typed, nullptr) << c.status << " " << c.word;
    EXPECT_EQ(typed->Status, c.status);
    EXPECT_EQ(typed->Code, c.word);
  }
  // The same through a post, whose answer is not a reply.
  http->status = 403;
  http->body = R"({"error":"no_consented_capability"})";
  auto r = Transport().post(kBg, "service-grant", kID,
                            base::AsBytes(keys.Envelope("service-grant", kID)));
  ASSERT_FALSE(r);
  ASSERT_NE(base::As<RuntimeStatusError>(r.error()), nullptr);
  EXPECT_EQ(base::As<RuntimeStatusError>(r.error())->Status, 403);
}

TEST_F(InstallationTransportTest, NothingIsSentWithoutAccountTime) {
  const std::string envelope = keys.Envelope("service-grant", kID);
  time->Lose();
  EXPECT_RESULT_ERROR(Transport().post(kBg, "service-grant", kID, base::AsBytes(envelope)),
                      ErrTimeUnavailable);
  // A clock without a source has no authenticated time either.
  clock = std::make_shared<accountsignin::accountClock>(
      nullptr, [] { return base::SystemWallClock().Now(); });
  EXPECT_RESULT_ERROR(Transport().post(kBg, "service-grant", kID, base::AsBytes(envelope)),
                      ErrTimeUnavailable);
  // Nor a sample in the epoch's first second.
  clock = std::make_shared<accountsignin::accountClock>(
      time, [] { return base::SystemWallClock().Now(); });
  time->Fix(base::WallTime::FromUnixMillis(999), base::WallTime::FromUnixMillis(999));
  EXPECT_RESULT_ERROR(Transport().post(kBg, "service-grant", kID, base::AsBytes(envelope)),
                      ErrTimeUnavailable);
  EXPECT_TRUE(http->sent.empty());
  EXPECT_RESULT_ERROR(InstallationTransport(anonymousEndpoint{std::string(kOrigin), http, nullptr})
                          .post(kBg, "service-grant", kID, base::AsBytes(envelope)),
                      ErrTimeUnavailable);
  EXPECT_TRUE(http->sent.empty());
}

TEST_F(InstallationTransportTest, AReplyCheckedAfterTheClockIsLostFails) {
  http->body = Grant("g.1");
  http->during = [this](const base::Context&) { time->Lose(); };
  EXPECT_RESULT_ERROR(Transport().post(kBg, "service-grant", kID,
                                       base::AsBytes(keys.Envelope("service-grant", kID))),
                      ErrTimeUnavailable);
  EXPECT_EQ(http->sent.size(), 1u);
}

TEST_F(InstallationTransportTest, TransportFailures) {
  const std::string envelope = keys.Envelope("service-grant", kID);
  http->fail = base::Wrap(ErrTimeUnavailable, "dial");
  EXPECT_RESULT_ERROR(Transport().post(kBg, "service-grant", kID, base::AsBytes(envelope)),
                      ErrTimeUnavailable);
  http->fail = base::Error::New("connection refused");
  EXPECT_RESULT_ERROR(Transport().post(kBg, "service-grant", kID, base::AsBytes(envelope)),
                      ErrServiceUnavailable);
  http->fail = base::Error();
  http->body = std::string(16385, ' ');
  EXPECT_RESULT_ERROR(Transport().post(kBg, "service-grant", kID, base::AsBytes(envelope)),
                      ErrServiceUnavailable);
}

TEST_F(InstallationTransportTest, TextForms) {
  const auto print = [](const auto& v) {
    std::ostringstream plain;
    plain << v;
    std::ostringstream detailed;
    PrintTo(v, &detailed);
    EXPECT_EQ(plain.str(), detailed.str());
    return plain.str();
  };
  EXPECT_EQ(print(Transport()), "Telvora installation transport [redacted]");
  EXPECT_EQ(print(InstallationAdmissionTransport()),
            "Telvora pending installation transport [redacted]");
  InstallationReply reply;
  reply.Grant = "secret";
  EXPECT_EQ(print(reply), "Telvora installation reply [redacted]");
}

// A signed-out client whose HTTP client is recorded.
class InstallationAdmissionTest : public ::testing::Test {
 protected:
  InstallationAdmissionTest() {
    accountsignin::clientSettings s;
    s.store = std::make_shared<accountsignin::testing::MemoryCredentialStore>();
    s.profile.apiOrigin = std::string(kOrigin);
    s.time = time;
    s.wrapHTTPS = [this](std::shared_ptr<accountsignin::HTTPTransport>) { return http; };
    client = ASSERT_VALUE(accountsignin::Client::make(std::move(s)));
    EXPECT_FALSE(client->Logout());
    signedOut = ASSERT_VALUE(CaptureConnectionSelection(client, kBg)).signedOut;
  }

  std::shared_ptr<LosableTimeSource> time = std::make_shared<LosableTimeSource>();
  std::shared_ptr<RecordingHTTP> http = std::make_shared<RecordingHTTP>();
  std::shared_ptr<accountsignin::Client> client;
  std::shared_ptr<SignedOutSelection> signedOut;
  InstallationKeys keys;
};

TEST_F(InstallationAdmissionTest, AdmissionWhileSignedOut) {
  auto admission = ASSERT_VALUE(InstallationAdmission(client, kBg, signedOut));
  http->body =
      "{\"version\":1,\"operation_id\":\"" + std::string(kID) + "\",\"reservation\":\"r.1\"}";
  auto reply = ASSERT_VALUE(
      admission.Post(kBg, "reserve", kID, base::AsBytes(keys.Envelope("reserve", kID))));
  ASSERT_NE(reply.Runtime, nullptr);
  EXPECT_EQ(reply.Runtime->Reservation, "r.1");
  EXPECT_EQ(http->sent.at(0).url, "https://api.example/api/native/v1/anonymous/runtime/reserve");

  // Maintenance goes through the plain transport; admission refuses it.
  EXPECT_RESULT_ERROR(admission.Post(kBg, "renew", kID, base::AsBytes(keys.Envelope("renew", kID))),
                      ErrContextChanged);
  auto plain = ASSERT_VALUE(admission.Maintenance());
  http->body = "{\"version\":1,\"operation_id\":\"" + std::string(kID) + "\",\"lease\":\"l.1\"}";
  EXPECT_TRUE(plain.Post(kBg, "renew", kID, base::AsBytes(keys.Envelope("renew", kID))));
  EXPECT_RESULT_ERROR(InstallationAdmissionTransport().Maintenance(), ErrContextChanged);
}

TEST_F(InstallationAdmissionTest, OnlyTheCurrentConfirmationOfThisClient) {
  EXPECT_RESULT_ERROR(InstallationAdmission(nullptr, kBg, signedOut), ErrContextChanged);
  EXPECT_RESULT_ERROR(InstallationAdmission(client, kBg, nullptr), ErrContextChanged);
  SignedIn other;
  EXPECT_RESULT_ERROR(InstallationAdmission(other.client, kBg, signedOut), ErrContextChanged);

  auto admission = ASSERT_VALUE(InstallationAdmission(client, kBg, signedOut));
  ASSERT_FALSE(client->Logout());  // a new confirmation ends this one
  EXPECT_RESULT_ERROR(InstallationAdmission(client, kBg, signedOut), ErrContextChanged);
  EXPECT_RESULT_ERROR(
      admission.Post(kBg, "reserve", kID, base::AsBytes(keys.Envelope("reserve", kID))),
      ErrContextChanged);
  EXPECT_TRUE(http->sent.empty());
}

TEST_F(InstallationAdmissionTest, AClientWithoutAuthenticatedTimeGetsNoTransport) {
  accountsignin::clientSettings s;
  s.store = std::make_shared<accountsignin::testing::MemoryCredentialStore>();
  s.profile.apiOrigin = std::string(kOrigin);
  auto deviceOnly = ASSERT_VALUE(accountsignin::Client::make(std::move(s)));
  ASSERT_FALSE(deviceOnly->Logout());
  auto confirmation = ASSERT_VALUE(CaptureConnectionSelection(deviceOnly, kBg)).signedOut;
  EXPECT_RESULT_ERROR(InstallationAdmission(deviceOnly, kBg, confirmation), ErrContextChanged);
  // Its maintenance transport exists, but sends nothing without that time.
  auto maintenance = ASSERT_VALUE(CustomerRuntimeMaintenanceTransport(deviceOnly));
  const std::string body = "{\"operation_id\":\"" + std::string(kID) + "\"}";
  EXPECT_RESULT_ERROR(maintenance.Post(kBg, "renew", kID, base::AsBytes(body)), ErrTimeUnavailable);
  EXPECT_RESULT_ERROR(customerRuntimeNow(*deviceOnly), ErrTimeUnavailable);
}

TEST_F(InstallationAdmissionTest, OriginsOtherThanSchemeAndHostAreRefused) {
  for (std::string origin :
       {"https://api.example/", "https://api.example/v1", "https://api.example#f"}) {
    accountsignin::clientSettings s;
    s.store = std::make_shared<accountsignin::testing::MemoryCredentialStore>();
    s.profile.apiOrigin = origin;
    auto c = ASSERT_VALUE(accountsignin::Client::make(std::move(s)));
    ASSERT_FALSE(c->Logout());
    auto confirmation = ASSERT_VALUE(CaptureConnectionSelection(c, kBg)).signedOut;
    EXPECT_RESULT_ERROR(InstallationAdmission(c, kBg, confirmation), ErrContextChanged) << origin;
  }
}

TEST_F(InstallationAdmissionTest, AConfirmationEndedDuringTheRequestGivesNoReply) {
  auto admission = ASSERT_VALUE(InstallationAdmission(client, kBg, signedOut));
  http->body = "{\"version\":1,\"operation_id\":\"" + std::string(kID) + "\",\"grant\":\"g\"}";
  // The answer arrives after a sign-out made a new confirmation: the
  // request's context has ended with the old one, and no reply comes back.
  bool cut = false;
  http->during = [&](const base::Context& ctx) {
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(client->Logout());
    cut = ctx.Done();
  };
  auto r =
      admission.Post(kBg, "service-grant", kID, base::AsBytes(keys.Envelope("service-grant", kID)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrContextChanged) || base::Is(r.error(), ErrServiceUnavailable))
      << r.error();
  EXPECT_EQ(http->sent.size(), 1u);
  EXPECT_TRUE(cut);
}

// The confirmation ends only once the answer has passed the transport's last
// clock reading, so nothing cuts the request: the check after the answer
// drops the reply, and the lease or reservation it carried is wiped.
TEST_F(InstallationAdmissionTest, AConfirmationEndedAfterTheAnswerDropsTheReply) {
  const std::string marker = "reservation-after-the-answer-5d1c";
  for (std::string_view operation : {"reserve", "service-grant"}) {
    ASSERT_FALSE(client->Logout());
    signedOut = ASSERT_VALUE(CaptureConnectionSelection(client, kBg)).signedOut;
    auto admission = ASSERT_VALUE(InstallationAdmission(client, kBg, signedOut));
    const std::string member = operation == "reserve" ? "reservation" : "grant";
    http->body = "{\"version\":1,\"operation_id\":\"" + std::string(kID) + "\",\"" + member +
                 "\":\"" + marker + "\"}";
    const std::string envelope = keys.Envelope(operation, kID);
    // Two readings follow the send: the HTTP client's and the transport's own.
    int readings = -1;
    http->during = [&](const base::Context&) { readings = 2; };
    time->onBounds = [&] {
      if (readings > 0 && --readings == 0) {
        EXPECT_FALSE(client->Logout());
      }
    };
    testkit::FreedMemoryWatch watch(base::AsBytes(std::string_view(marker)));
    {
      auto r = admission.Post(kBg, operation, kID, base::AsBytes(envelope));
      EXPECT_RESULT_ERROR(r, ErrContextChanged) << operation;
    }
    watch.Stop();
    time->onBounds = nullptr;
    EXPECT_EQ(readings, 0) << operation;
    EXPECT_EQ(watch.Unwiped(), 0u) << operation;
  }
}

}  // namespace
}  // namespace accountapi::testing
