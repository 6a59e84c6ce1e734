// Installation requests against the native account API fake, which checks
// each envelope itself: its members, the payload's members, and both Ed25519
// signatures over the five-item CBOR array it writes out by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion/accountapi/api_testing.h"
#include "companion/accountapi/customer_runtime.h"
#include "companion/accountapi/installation_testing.h"
#include "companion/accountapi/installation_transport.h"
#include "companion/cspwire/text.h"
#include "testkit/account_api_peer.h"
#include "testkit/error_assert.h"
#include "testkit/npm_peer.h"

namespace accountapi::testing {
namespace {

// No account token reaches these paths, so the fake never asks the issuer.
constexpr std::string_view kUnusedIssuer = "https://127.0.0.1:9/realms/none";

std::string NewID() { return ASSERT_VALUE(newAccountRequestID()); }

// Passes each request on and notes how its context stood once the answer, or
// the failure, came back: still live, cancelled or past its deadline.
class EndRecordingHTTP : public accountsignin::HTTPTransport {
 public:
  explicit EndRecordingHTTP(std::shared_ptr<accountsignin::HTTPTransport> next)
      : next_(std::move(next)) {}
  base::Result<accountsignin::HTTPResponse> RoundTrip(const base::Context& ctx,
                                                      accountsignin::HTTPRequest request) override {
    auto got = next_->RoundTrip(ctx, std::move(request));
    std::lock_guard l(mu_);
    ends_.push_back(ctx.Err());
    return got;
  }
  std::vector<base::Error> Ends() {
    std::lock_guard l(mu_);
    return ends_;
  }

 private:
  std::shared_ptr<accountsignin::HTTPTransport> next_;
  std::mutex mu_;
  std::vector<base::Error> ends_;
};

class InstallationAgainstTheFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_.Start(SigninData("issuer.pem"), SigninData("issuer.key"), SigninData("ca.pem"),
               std::string(kUnusedIssuer));
  }
  static void TearDownTestSuite() { api_.Stop(); }

  void SetUp() override {
    TESTKIT_REQUIRE_NPM_PEER("account-api", "jose");
    ASSERT_FALSE(api_.port().empty()) << api_.output();
    ASSERT_TRUE(api_.Reset());
    accountsignin::clientSettings s;
    s.store = std::make_shared<accountsignin::testing::MemoryCredentialStore>();
    s.profile.apiOrigin = api_.Origin();
    s.time = time;
    s.https.systemRoots = false;
    std::string der = accountsignin::testing::ReadTestFile("ca.der");
    s.https.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    s.wrapHTTPS = [this](std::shared_ptr<accountsignin::HTTPTransport> next) {
      ends = std::make_shared<EndRecordingHTTP>(std::move(next));
      return ends;
    };
    client = ASSERT_VALUE(accountsignin::Client::make(std::move(s)));
    ASSERT_FALSE(client->Logout());
    signedOut = ASSERT_VALUE(CaptureConnectionSelection(client, kBg)).signedOut;
    admission = ASSERT_VALUE(InstallationAdmission(client, kBg, signedOut));
    plain = ASSERT_VALUE(admission.Maintenance());
  }

  base::Result<InstallationReply> Admit(std::string_view operation, const std::string& id) {
    return admission.Post(kBg, operation, id, base::AsBytes(keys.Envelope(operation, id)));
  }
  base::Result<InstallationReply> Maintain(std::string_view operation, const std::string& id) {
    return plain.Post(kBg, operation, id, base::AsBytes(keys.Envelope(operation, id)));
  }

  static inline testkit::AccountAPIPeer api_;
  std::shared_ptr<LosableTimeSource> time = std::make_shared<LosableTimeSource>();
  std::shared_ptr<EndRecordingHTTP> ends;
  std::shared_ptr<accountsignin::Client> client;
  std::shared_ptr<SignedOutSelection> signedOut;
  InstallationAdmissionTransport admission;
  InstallationTransport plain;
  InstallationKeys keys;
};

TEST_F(InstallationAgainstTheFake, EveryOperationIsSignedAndAnswered) {
  auto grant = ASSERT_VALUE(Admit("service-grant", NewID()));
  EXPECT_TRUE(grant.Grant.starts_with("grant."));
  auto reserved = ASSERT_VALUE(Admit("reserve", NewID()));
  ASSERT_NE(reserved.Runtime, nullptr);
  EXPECT_TRUE(reserved.Runtime->Reservation.starts_with("rsv."));
  auto committed = ASSERT_VALUE(Admit("commit", NewID()));
  EXPECT_TRUE(committed.Runtime->Lease.starts_with("lse."));
  auto renewed = ASSERT_VALUE(Maintain("renew", NewID()));
  EXPECT_TRUE(renewed.Runtime->Lease.starts_with("lse."));
  const std::string id = NewID();
  auto released = ASSERT_VALUE(Maintain("release", id));
  ASSERT_NE(released.Runtime->Release, nullptr);
  EXPECT_EQ(released.Runtime->OperationID, id);
  EXPECT_EQ(released.Runtime->Release->State, "released");
  EXPECT_EQ(released.Runtime->Release->Sequence, 5u);  // the payload expected 4
  EXPECT_EQ(api_.Log(), (std::vector<std::string>{
                            "POST /api/native/v1/anonymous/service-grant ok -",
                            "POST /api/native/v1/anonymous/runtime/reserve ok -",
                            "POST /api/native/v1/anonymous/runtime/commit ok -",
                            "POST /api/native/v1/anonymous/runtime/renew ok -",
                            "POST /api/native/v1/anonymous/runtime/release ok -",
                        }));
}

// The envelope's member `name` with its first base64url character changed
// (still canonical: the first character carries no unused bits).
std::string Tampered(std::string envelope, const std::string& name) {
  const std::size_t at = envelope.find("\"" + name + "\":\"") + name.size() + 4;
  envelope[at] = envelope[at] == 'A' ? 'B' : 'A';
  return envelope;
}

TEST_F(InstallationAgainstTheFake, TheFakeVerifiesBothSignaturesOverThePath) {
  const std::string id = NewID();
  const std::string envelope = keys.Envelope("renew", id);
  struct Case {
    std::string operation;
    std::string envelope;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"renew", Tampered(envelope, "installation_signature"), "refused:installation_proof"},
      {"renew", Tampered(envelope, "endpoint_signature"), "refused:endpoint_proof"},
      {"renew", Tampered(envelope, "endpoint_public_key"), "refused:installation_proof"},
      // Signed for another path: the same labels, another second item.
      {"release", envelope, "refused:installation_proof"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(api_.Reset());
    auto r = plain.Post(kBg, c.operation, id, base::AsBytes(c.envelope));
    ASSERT_FALSE(r);
    const auto* status = base::As<RuntimeStatusError>(r.error());
    ASSERT_NE(status, nullptr) << c.verdict << ": " << r.error();
    EXPECT_EQ(status->Status, 400);
    EXPECT_EQ(status->Code, "invalid_request");
    ASSERT_EQ(api_.Log().size(), 1u);
    EXPECT_EQ(api_.Log()[0],
              "POST /api/native/v1/anonymous/runtime/" + c.operation + " " + c.verdict + " -");
  }
}

// One answer of the fake and what the installation transport and the
// customer runtime maintenance transport each make of it.
struct FaultRow {
  const char* name;
  std::string fault;
  int installationStatus;  // a RuntimeStatusError of this status; 0: none
  int runtimeStatus;
  base::Error otherwise;  // when no status error is expected
};

std::vector<FaultRow> FaultRows() {
  return {
      {"409 sequence_conflict", R"({"status":409,"error":"sequence_conflict"})", 409, 409, {}},
      {"410 sequence_conflict", R"({"status":410,"error":"sequence_conflict"})", 0, 0,
       ErrAuthenticationRejected},
      {"409 with a second member", R"({"status":409,"json":{"error":"sequence_conflict","x":1}})",
       0, 0, ErrAuthenticationRejected},
      {"403 no_consented_capability", R"({"status":403,"error":"no_consented_capability"})", 403, 0,
       ErrAuthenticationRejected},
      {"403 access_denied", R"({"status":403,"error":"access_denied"})", 403, 403, {}},
      {"403 capacity_exhausted", R"({"status":403,"error":"capacity_exhausted"})", 0, 0,
       ErrAuthenticationRejected},
      {"429 capacity_exhausted", R"({"status":429,"error":"capacity_exhausted"})", 429, 0,
       ErrAuthenticationRejected},
      {"410 session_duration_reached", R"({"status":410,"error":"session_duration_reached"})", 410,
       0, ErrAuthenticationRejected},
      {"503 clock_unavailable", R"({"status":503,"error":"clock_unavailable"})", 503, 503, {}},
      {"a redirect",
       R"({"status":302,"error":"not_found","headers":[["Location","https://127.0.0.1:9/x"]]})", 0,
       0, ErrAuthenticationRejected},
      {"a body of 16384 bytes", R"({"size":16384})", 0, 0, ErrAuthenticationRejected},
      {"a body of 16385 bytes", R"({"size":16385})", 0, 0, ErrServiceUnavailable},
      {"the lease left out", R"({"drop":["lease"]})", 0, 0, ErrAuthenticationRejected},
      {"a lease with a space", R"({"set":{"lease":"l 1"}})", 0, 0, ErrAuthenticationRejected},
      {"an extra member", R"({"extra":"x"})", 0, 0, ErrAuthenticationRejected},
      {"version 2", R"({"set":{"version":2}})", 0, 0, ErrAuthenticationRejected},
      {"another operation id", R"({"set":{"operation_id":"1f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93"}})",
       0, 0, ErrAuthenticationRejected},
  };
}

void ExpectOutcome(const base::Result<CustomerRuntimeReply>& r, int status,
                   const base::Error& otherwise, const char* name) {
  ASSERT_FALSE(r) << name;
  const auto* typed = base::As<RuntimeStatusError>(r.error());
  if (status) {
    ASSERT_NE(typed, nullptr) << name << ": " << r.error();
    EXPECT_EQ(typed->Status, status) << name;
  } else {
    EXPECT_EQ(typed, nullptr) << name;
    EXPECT_ERROR(r.error(), otherwise) << name;
  }
}

TEST_F(InstallationAgainstTheFake, EachFaultRowOfTheRenewal) {
  auto maintenance = ASSERT_VALUE(CustomerRuntimeMaintenanceTransport(client));
  for (const FaultRow& row : FaultRows()) {
    ASSERT_TRUE(api_.Reset());
    ASSERT_TRUE(api_.Faults("[" + row.fault + "]"));
    auto viaInstallation = Maintain("renew", NewID());
    base::Result<CustomerRuntimeReply> installationRuntime =
        viaInstallation
            ? base::Result<CustomerRuntimeReply>(*viaInstallation->Runtime)
            : base::Result<CustomerRuntimeReply>(std::unexpected(viaInstallation.error()));
    ExpectOutcome(installationRuntime, row.installationStatus, row.otherwise, row.name);

    ASSERT_TRUE(api_.Faults("[" + row.fault + "]"));
    const std::string id = NewID();
    const std::string body =
        "{\"operation_id\":\"" + id + "\",\"lease\":\"l.1\",\"expected_sequence\":4}";
    ExpectOutcome(maintenance.Post(kBg, "renew", id, base::AsBytes(body)), row.runtimeStatus,
                  row.otherwise, row.name);
    // One request each: a redirect is never followed.
    EXPECT_EQ(api_.Log(),
              (std::vector<std::string>{"POST /api/native/v1/anonymous/runtime/renew ok -",
                                        "POST /api/native/v1/runtime/renew ok -"}))
        << row.name;
  }
}

TEST_F(InstallationAgainstTheFake, TheMaintenanceTransportSendsNoAuthorisation) {
  auto maintenance = ASSERT_VALUE(CustomerRuntimeMaintenanceTransport(client));
  const std::string id = NewID();
  const std::string body =
      "{\"operation_id\":\"" + id + "\",\"proof\":\"p.1\",\"expected_sequence\":8}";
  auto released = ASSERT_VALUE(maintenance.Post(kBg, "release", id, base::AsBytes(body)));
  ASSERT_NE(released.Release, nullptr);
  EXPECT_EQ(released.Release->Sequence, 9u);
  EXPECT_EQ(released.Release->Generation, 1u);
  EXPECT_TRUE(cspwire::CanonicalUUID(released.Release->LeaseID));
  EXPECT_EQ(api_.Log(), (std::vector<std::string>{"POST /api/native/v1/runtime/release ok -"}));
}

TEST_F(InstallationAgainstTheFake, AnAdmissionIsCutWhenTheSignedOutConfirmationEnds) {
  ASSERT_TRUE(api_.Faults(R"([{"hold":true}])"));
  auto pending = std::async(std::launch::async, [this] { return Admit("reserve", NewID()); });
  ASSERT_TRUE(api_.WaitHeld());
  ASSERT_FALSE(client->Logout());
  // The request ends while the fake still holds it.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrContextChanged) || base::Is(r.error(), ErrServiceUnavailable))
      << r.error();
  // Cut by the sign-out itself, not by a time limit of the transport.
  const auto requestEnds = ends->Ends();
  ASSERT_EQ(requestEnds.size(), 1u);
  EXPECT_ERROR(requestEnds[0], base::ErrCanceled);
  ASSERT_TRUE(api_.Release());
  EXPECT_RESULT_ERROR(Admit("reserve", NewID()), ErrContextChanged);
}

TEST_F(InstallationAgainstTheFake, A200AfterTheClockIsLostFails) {
  ASSERT_TRUE(api_.Faults(R"([{"hold":true}])"));
  auto pending = std::async(std::launch::async, [this] { return Admit("service-grant", NewID()); });
  ASSERT_TRUE(api_.WaitHeld());
  time->Lose();
  ASSERT_TRUE(api_.Release());
  EXPECT_RESULT_ERROR(pending.get(), ErrTimeUnavailable);
  EXPECT_EQ(api_.Log(),
            (std::vector<std::string>{"POST /api/native/v1/anonymous/service-grant ok -"}));

  // From then on nothing is sent.
  EXPECT_RESULT_ERROR(Maintain("renew", NewID()), ErrTimeUnavailable);
  EXPECT_EQ(api_.Log().size(), 1u);
}

}  // namespace
}  // namespace accountapi::testing
