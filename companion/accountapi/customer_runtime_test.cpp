#include "companion/accountapi/customer_runtime.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/hash.h"
#include "companion/accountapi/assignment_testing.h"
#include "companion/accountapi/installation_testing.h"
#include "testkit/error_assert.h"

namespace accountapi::testing {
namespace {

constexpr std::string_view kID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";
constexpr std::string_view kLeaseID = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr std::string_view kRequestID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";

std::string Release(std::string_view members) {
  return "{\"version\":1,\"operation_id\":\"" + std::string(kID) + "\"" + std::string(members) +
         "}";
}
std::string ReleaseWith(std::string_view generation, std::string_view sequence,
                        std::string_view state, std::string_view occupied) {
  return Release(",\"lease_id\":\"" + std::string(kLeaseID) +
                 "\",\"generation\":" + std::string(generation) +
                 ",\"sequence\":" + std::string(sequence) + ",\"state\":\"" + std::string(state) +
                 "\",\"occupied_until_s\":" + std::string(occupied));
}

TEST(CustomerRuntimeReplyTest, TokenReplies) {
  struct Case {
    const char* name;
    std::string operation;
    std::string body;
    bool ok;
  };
  const std::string id = std::string(kID);
  const std::vector<Case> cases = {
      {"reserve", "reserve",
       "{\"version\":1,\"operation_id\":\"" + id + "\",\"reservation\":\"r.1\"}", true},
      {"commit", "commit", "{\"version\":1,\"operation_id\":\"" + id + "\",\"lease\":\"l.1\"}",
       true},
      {"renew", "renew", "{\"version\":1,\"operation_id\":\"" + id + "\",\"lease\":\"l.2\"}", true},
      {"reserve answered with a lease", "reserve",
       "{\"version\":1,\"operation_id\":\"" + id + "\",\"lease\":\"l\"}", false},
      {"commit answered with a reservation", "commit",
       "{\"version\":1,\"operation_id\":\"" + id + "\",\"reservation\":\"r\"}", false},
      {"a reservation with a space", "reserve",
       "{\"version\":1,\"operation_id\":\"" + id + "\",\"reservation\":\"r 1\"}", false},
      {"an empty lease", "renew", "{\"version\":1,\"operation_id\":\"" + id + "\",\"lease\":\"\"}",
       false},
      {"a lease of 4096 characters", "renew",
       "{\"version\":1,\"operation_id\":\"" + id + "\",\"lease\":\"" + std::string(4096, 'l') +
           "\"}",
       true},
      {"a lease of 4097 characters", "renew",
       "{\"version\":1,\"operation_id\":\"" + id + "\",\"lease\":\"" + std::string(4097, 'l') +
           "\"}",
       false},
      {"version 2", "reserve",
       "{\"version\":2,\"operation_id\":\"" + id + "\",\"reservation\":\"r\"}", false},
      {"another operation id", "reserve",
       "{\"version\":1,\"operation_id\":\"1f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93\",\"reservation\":"
       "\"r\"}",
       false},
      {"an extra member", "reserve",
       "{\"version\":1,\"operation_id\":\"" + id + "\",\"reservation\":\"r\",\"x\":1}", false},
      {"a null member", "reserve",
       "{\"version\":1,\"operation_id\":\"" + id + "\",\"reservation\":null}", false},
      {"a member in other case", "reserve",
       "{\"version\":1,\"operation_id\":\"" + id + "\",\"Reservation\":\"r\"}", false},
      {"an unknown operation", "service-grant",
       "{\"version\":1,\"operation_id\":\"" + id + "\",\"reservation\":\"r\"}", false},
  };
  for (const Case& c : cases) {
    auto r = decodeCustomerRuntimeReply(c.operation, kID, 200, base::AsBytes(c.body));
    if (!c.ok) {
      EXPECT_RESULT_ERROR(r, ErrAuthenticationRejected) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->Version, 1u);
    EXPECT_EQ(r->OperationID, kID);
    const std::string& token = c.operation == "reserve" ? r->Reservation : r->Lease;
    EXPECT_NE(c.body.find("\"" + token + "\"}"), std::string::npos) << c.name;
    EXPECT_FALSE(token.empty());
    EXPECT_TRUE(c.operation == "reserve" ? r->Lease.empty() : r->Reservation.empty()) << c.name;
    EXPECT_EQ(r->Release, nullptr);
  }
}

TEST(CustomerRuntimeReplyTest, ReleaseReplies) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"sequence 0", ReleaseWith("1", "0", "released", "1"), true},
      {"the largest values",
       ReleaseWith("9223372036854775807", "9223372036854775807", "expired", "9223372036854775"),
       true},
      {"draining", ReleaseWith("3", "4", "draining", "1767225660"), true},
      {"generation 0", ReleaseWith("0", "0", "released", "1"), false},
      {"generation 2^63", ReleaseWith("9223372036854775808", "0", "released", "1"), false},
      {"sequence 2^63", ReleaseWith("1", "9223372036854775808", "released", "1"), false},
      {"a negative sequence", ReleaseWith("1", "-1", "released", "1"), false},
      {"occupied_until_s 0", ReleaseWith("1", "0", "released", "0"), false},
      {"occupied_until_s 9223372036854776", ReleaseWith("1", "0", "released", "9223372036854776"),
       false},
      {"a fractional generation", ReleaseWith("1.5", "0", "released", "1"), false},
      {"state active", ReleaseWith("1", "0", "active", "1"), false},
      {"sequence missing",
       Release(",\"lease_id\":\"" + std::string(kLeaseID) +
               "\",\"generation\":1,\"state\":\"released\",\"occupied_until_s\":1"),
       false},
      {"an upper-case lease id",
       Release(
           ",\"lease_id\":\"9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D\",\"generation\":1,\"sequence\":0,"
           "\"state\":\"released\",\"occupied_until_s\":1"),
       false},
  };
  for (const Case& c : cases) {
    auto r = decodeCustomerRuntimeReply("release", kID, 200, base::AsBytes(c.body));
    if (!c.ok) {
      EXPECT_RESULT_ERROR(r, ErrAuthenticationRejected) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_NE(r->Release, nullptr) << c.name;
    EXPECT_EQ(r->Release->LeaseID, kLeaseID);
    EXPECT_TRUE(r->Reservation.empty() && r->Lease.empty());
  }
  auto r = ASSERT_VALUE(decodeCustomerRuntimeReply(
      "release", kID, 200, base::AsBytes(ReleaseWith("3", "4", "draining", "17"))));
  EXPECT_EQ(r.Release->Generation, 3u);
  EXPECT_EQ(r.Release->Sequence, 4u);
  EXPECT_EQ(r.Release->State, "draining");
  EXPECT_EQ(r.Release->OccupiedUntilS, 17u);
}

TEST(CustomerRuntimeReplyTest, IdentifiersAndBodySize) {
  const std::string ok =
      "{\"version\":1,\"operation_id\":\"" + std::string(kID) + "\",\"lease\":\"l\"}";
  for (std::string_view id :
       {"0F8E6A52-3C1D-4B7E-9A05-6D2C8E1F4B93", "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b9",
        "0f8e6a523-c1d-4b7e-9a05-6d2c8e1f4b93", "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b931",
        "0f8e6a52_3c1d_4b7e_9a05_6d2c8e1f4b93"})
    EXPECT_RESULT_ERROR(decodeCustomerRuntimeReply("renew", id, 200, base::AsBytes(ok)),
                        ErrAuthenticationRejected)
        << id;
  // Version and variant digits are not checked.
  const std::string anyVersion = "0f8e6a52-3c1d-0b7e-0a05-6d2c8e1f4b93";
  const std::string body =
      "{\"version\":1,\"operation_id\":\"" + anyVersion + "\",\"lease\":\"l\"}";
  EXPECT_TRUE(decodeCustomerRuntimeReply("renew", anyVersion, 200, base::AsBytes(body)));

  EXPECT_RESULT_ERROR(decodeCustomerRuntimeReply("renew", kID, 200, base::ByteView()),
                      ErrAuthenticationRejected);
  std::string padded = ok;
  padded.insert(padded.size() - 1, std::string(kMaxRuntimeBody - padded.size(), ' '));
  ASSERT_EQ(padded.size(), kMaxRuntimeBody);
  EXPECT_TRUE(decodeCustomerRuntimeReply("renew", kID, 200, base::AsBytes(padded)));
  padded.insert(padded.size() - 1, " ");
  EXPECT_RESULT_ERROR(decodeCustomerRuntimeReply("renew", kID, 200, base::AsBytes(padded)),
                      ErrAuthenticationRejected);
}

TEST(CustomerRuntimeStatusTest, WordsCountOnlyUnderTheirOwnStatus) {
  struct Case {
    int status;
    std::string body;
    bool typed;
  };
  const std::vector<Case> cases = {
      {409, R"({"error":"sequence_conflict"})", true},
      {410, R"({"error":"sequence_conflict"})", false},
      {409, R"({"error":"sequence_conflict","detail":"x"})", false},
      {409, R"({"Error":"sequence_conflict"})", false},
      {409, R"({"error":"SEQUENCE_CONFLICT"})", false},
      {400, R"({"error":"invalid_request"})", true},
      {401, R"({"error":"use_dpop_nonce"})", true},
      {403, R"({"error":"lease_fence_conflict"})", true},
      {404, R"({"error":"session_not_found"})", true},
      {410, R"({"error":"rights_cutoff_reached"})", true},
      {503, R"({"error":"clock_rollback"})", true},
      {503, R"({"error":"invalid_request"})", false},
      {500, R"({"error":"temporarily_unavailable"})", false},
      {302, R"({"error":"not_found"})", false},
      {403, R"({"error":"no_consented_capability"})", false},  // the installation's word
      {409, "", false},
      {409, "[]", false},
  };
  for (const Case& c : cases) {
    base::Error err = customerRuntimeStatus(c.status, base::AsBytes(c.body));
    const auto* typed = base::As<RuntimeStatusError>(err);
    if (!c.typed) {
      EXPECT_ERROR(err, ErrAuthenticationRejected) << c.status << " " << c.body;
      EXPECT_EQ(typed, nullptr);
      continue;
    }
    ASSERT_NE(typed, nullptr) << c.status << " " << c.body;
    EXPECT_EQ(typed->Status, c.status);
    EXPECT_EQ("{\"error\":\"" + typed->Code + "\"}", c.body);
    EXPECT_EQ(err.Message(), "Telvora customer runtime request rejected");
  }
  // Through the reply decoder, for every status but 200.
  auto r = decodeCustomerRuntimeReply(
      "renew", kID, 409, base::AsBytes(std::string(R"({"error":"sequence_conflict"})")));
  ASSERT_FALSE(r);
  const auto* typed = base::As<RuntimeStatusError>(r.error());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Code, "sequence_conflict");
}

TEST(CustomerRuntimeTextTest, EveryTypePrintsItsFixedText) {
  const auto print = [](const auto& v) {
    std::ostringstream plain;
    plain << v;
    std::ostringstream detailed;
    PrintTo(v, &detailed);
    EXPECT_EQ(plain.str(), detailed.str());
    return plain.str();
  };
  EXPECT_EQ(print(CustomerRuntimeSource()), "native customer runtime source [redacted]");
  CustomerRuntimeReply reply;
  reply.Lease = "secret-lease";
  EXPECT_EQ(print(reply), "Telvora customer runtime reply [redacted]");
  EXPECT_EQ(print(CustomerRuntimeRelease{"id", 1, 2, "released", 3}),
            "Telvora customer runtime release [redacted]");
  EXPECT_EQ(print(CustomerRuntimeTransport()), "Telvora customer runtime transport [redacted]");
  EXPECT_EQ(print(RuntimeStatusError(409, "sequence_conflict")),
            "Telvora customer runtime status [redacted]");
}

// A signed-in client with a verified assignment for one of its contexts.
class CustomerRuntimeAssignmentTest : public AssignmentFixture {
 protected:
  RegistryAssignment Assignment(const std::shared_ptr<ContextSelection>& selection) {
    return ASSERT_VALUE(verifyRegistryAssignment(account.client, selection, profile,
                                                 Sign(ValidClaims(*selection, kRequestID)),
                                                 kRequestID, AtMS(kT0 + 1000)));
  }
};

TEST_F(CustomerRuntimeAssignmentTest, TheSourceComesFromTheAssignment) {
  auto selection = Select("company", kOtherCompany);
  RegistryAssignment a = Assignment(selection);
  auto source = ASSERT_VALUE(CustomerRuntimeSourceAt(a, AtMS(kT0 + 2000)));
  EXPECT_EQ(source.Principal(),
            std::make_pair(selection->snapshot.identity.issuer, std::string(kSubject)));
  EXPECT_EQ(source.Context(), std::make_pair(std::string("company"), std::string(kOtherCompany)));
  const auto digest = base::crypto::Sha256(base::AsBytes(a.document().Compact()));
  std::array<std::uint8_t, 32> want{};
  std::copy(digest.begin(), digest.end(), want.begin());
  EXPECT_EQ(source.Assignment(), std::make_pair(std::string(kAssignmentID), want));
  EXPECT_EQ(source.RegistryScope(), ASSERT_VALUE(a.bootstrap().CustomerRuntimeScopeDigest()));

  // Past the assignment's hour, before 1970, without a time, and once the
  // selection has moved on: the source is gone.
  EXPECT_RESULT_ERROR(CustomerRuntimeSourceAt(a, AtMS(kT0 + kHourMS + 1000)), ErrContextChanged);
  EXPECT_RESULT_ERROR(CustomerRuntimeSourceAt(a, base::WallTime()), ErrContextChanged);
  EXPECT_RESULT_ERROR(CustomerRuntimeSourceAt(RegistryAssignment(), AtMS(kT0 + 2000)),
                      ErrContextChanged);
  Select("private", kSubject);
  EXPECT_RESULT_ERROR(CustomerRuntimeSourceAt(a, AtMS(kT0 + 2000)), ErrContextChanged);
}

TEST_F(CustomerRuntimeAssignmentTest, AdmissionRefusesBeforeSending) {
  auto selection = Select("company", kOtherCompany);
  RegistryAssignment a = Assignment(selection);
  const std::string body = R"({"version":1})";
  struct Case {
    const char* name;
    std::string operation;
    std::string id;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"renew", "renew", std::string(kID), body},
      {"release", "release", std::string(kID), body},
      {"an upper-case identifier", "reserve", "0F8E6A52-3C1D-4B7E-9A05-6D2C8E1F4B93", body},
      {"a hyphen elsewhere", "reserve", "0f8e6a5-23c1d-4b7e-9a05-6d2c8e1f4b93", body},
      {"an empty body", "commit", std::string(kID), ""},
      {"a body of 16385 bytes", "commit", std::string(kID), std::string(16385, ' ')},
  };
  for (const Case& c : cases)
    EXPECT_RESULT_ERROR(PostCustomerRuntimeAdmission(account.client, kBg, a, c.operation, c.id,
                                                     base::AsBytes(c.body)),
                        ErrAuthenticationRejected)
        << c.name;
  EXPECT_RESULT_ERROR(
      PostCustomerRuntimeAdmission(nullptr, kBg, a, "reserve", kID, base::AsBytes(body)),
      ErrAuthenticationRejected);
  EXPECT_RESULT_ERROR(PostCustomerRuntimeAdmission(account.client, kBg, RegistryAssignment(),
                                                   "reserve", kID, base::AsBytes(body)),
                      ErrAuthenticationRejected);
  // Another client's assignment.
  SignedIn other;
  EXPECT_RESULT_ERROR(
      PostCustomerRuntimeAdmission(other.client, kBg, a, "reserve", kID, base::AsBytes(body)),
      ErrAuthenticationRejected);
  // A selection that is no longer current.
  Select("private", kSubject);
  EXPECT_RESULT_ERROR(
      PostCustomerRuntimeAdmission(account.client, kBg, a, "reserve", kID, base::AsBytes(body)),
      ErrContextChanged);
}

TEST(CustomerRuntimeMaintenanceTest, OnlyRenewAndReleaseAndOnlyAnOrigin) {
  auto http = std::make_shared<RecordingHTTP>();
  auto clock = std::make_shared<accountsignin::accountClock>(
      std::make_shared<LosableTimeSource>(), [] { return base::SystemWallClock().Now(); });
  CustomerRuntimeTransport t(anonymousEndpoint{"https://api.example", http, clock});
  const std::string body = R"({"operation_id":"0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93"})";
  for (std::string_view op : {"reserve", "commit", "service-grant", "Renew"})
    EXPECT_RESULT_ERROR(t.Post(kBg, op, kID, base::AsBytes(body)), ErrAuthenticationRejected) << op;
  EXPECT_RESULT_ERROR(
      t.Post(kBg, "renew", "0F8E6A52-3C1D-4B7E-9A05-6D2C8E1F4B93", base::AsBytes(body)),
      ErrAuthenticationRejected);
  EXPECT_RESULT_ERROR(CustomerRuntimeTransport().Post(kBg, "renew", kID, base::AsBytes(body)),
                      ErrAuthenticationRejected);
  EXPECT_TRUE(http->sent.empty());

  // What is sent: the body to the runtime path, JSON both ways, no authorisation.
  http->body = "{\"version\":1,\"operation_id\":\"" + std::string(kID) + "\",\"lease\":\"l.9\"}";
  auto reply = ASSERT_VALUE(t.Post(kBg, "renew", kID, base::AsBytes(body)));
  EXPECT_EQ(reply.Lease, "l.9");
  ASSERT_EQ(http->sent.size(), 1u);
  EXPECT_EQ(http->sent[0].url, "https://api.example/api/native/v1/runtime/renew");
  EXPECT_EQ(http->sent[0].body, body);
  EXPECT_EQ(http->sent[0].headers, (accountsignin::HeaderList{{"Content-Type", "application/json"},
                                                              {"Accept", "application/json"}}));

  for (std::string origin : {"https://api.example/", "https://api.example/base",
                             "https://api.example?x", "http://api.example"}) {
    accountsignin::clientSettings s;
    s.store = std::make_shared<accountsignin::testing::MemoryCredentialStore>();
    s.profile.apiOrigin = origin;
    auto client = ASSERT_VALUE(accountsignin::Client::make(std::move(s)));
    EXPECT_RESULT_ERROR(CustomerRuntimeMaintenanceTransport(client), ErrAuthenticationRejected)
        << origin;
  }
  EXPECT_RESULT_ERROR(CustomerRuntimeMaintenanceTransport(nullptr), ErrAuthenticationRejected);
}

}  // namespace
}  // namespace accountapi::testing
