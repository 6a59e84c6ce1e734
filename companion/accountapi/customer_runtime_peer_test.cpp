// Customer runtime requests of a signed-in account against the native
// account API fake: admission with the account's tokens and DPoP proofs
// (checked by the fake with jose), maintenance without any authorisation.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "base/encoding.h"
#include "companion/accountapi/api_testing.h"
#include "companion/accountapi/assignment_testing.h"
#include "companion/accountapi/customer_runtime.h"
#include "testkit/error_assert.h"

namespace accountapi::testing {
namespace {

// Companies of the fake, both with a registry here.
constexpr std::string_view kCompanyA = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";

class CustomerRuntimeAgainstTheFake : public AccountAPITest {
 protected:
  void SetUp() override {
    AccountAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto ms = ASSERT_VALUE(client_->TimeForAccountChecks().UnixMillis());
    const std::uint64_t t0 = static_cast<std::uint64_t>(ms) / 1000 * 1000;
    trust = std::make_unique<AssignmentTrust>(t0);
    requests.emplace(client_);
    list = ASSERT_VALUE(Contexts(client_, kBg, *requests));
    selection = ASSERT_VALUE(SelectContext(client_, &list, "company", kCompanyA));
    FakeSigns(trust->ValidClaims(*selection, "placeholder"));
    assignment =
        ASSERT_VALUE(RequestRegistryAssignment(client_, kBg, selection, trust->profile, *requests));
    ASSERT_TRUE(api_.Reset());
  }

  void FakeSigns(const Claims& claims) {
    const std::string header =
        testkit::TrustFactory::AccountHeader(trust->Authority(), kAssignmentType);
    const std::string config =
        "{\"assignment\":{\"seed\":" +
        Quoted(base::EncodeBase64url(testkit::TrustFactory::SeedFor("account-authority"))) +
        ",\"x\":" + Quoted(base::EncodeBase64url(trust->trust.PublicKey("account-authority"))) +
        ",\"header\":" + Claims::Quote(header) + ",\"claims\":" + claims.Text() + "}}";
    ASSERT_TRUE(api_.Config(config));
  }

  // An admission body: the fake wants a request identifier in every DPoP POST.
  static std::string AdmissionBody(const std::string& id) {
    return "{\"version\":1,\"request_id\":\"" + ASSERT_VALUE(newAccountRequestID()) +
           "\",\"operation_id\":\"" + id + "\"}";
  }
  base::Result<CustomerRuntimeReply> Admit(std::string_view operation, const std::string& id) {
    return PostCustomerRuntimeAdmission(client_, kBg, assignment, operation, id,
                                        base::AsBytes(AdmissionBody(id)));
  }
  static std::string NewID() { return ASSERT_VALUE(newAccountRequestID()); }

  std::unique_ptr<AssignmentTrust> trust;
  std::optional<clientRequests> requests;
  ContextList list;
  std::shared_ptr<ContextSelection> selection;
  RegistryAssignment assignment;
};

TEST_F(CustomerRuntimeAgainstTheFake, ReserveCommitRenewRelease) {
  const std::string reserveID = NewID();
  auto reserved = ASSERT_VALUE(Admit("reserve", reserveID));
  EXPECT_EQ(reserved.OperationID, reserveID);
  EXPECT_TRUE(reserved.Reservation.starts_with("rsv."));
  auto committed = ASSERT_VALUE(Admit("commit", NewID()));
  EXPECT_TRUE(committed.Lease.starts_with("lse."));

  auto maintenance = ASSERT_VALUE(CustomerRuntimeMaintenanceTransport(client_));
  const std::string renewID = NewID();
  const std::string renew =
      "{\"operation_id\":\"" + renewID + "\",\"lease\":\"" + committed.Lease + "\"}";
  auto renewed = ASSERT_VALUE(maintenance.Post(kBg, "renew", renewID, base::AsBytes(renew)));
  EXPECT_TRUE(renewed.Lease.starts_with("lse."));
  const std::string releaseID = NewID();
  const std::string release = "{\"operation_id\":\"" + releaseID + "\",\"expected_sequence\":2}";
  auto released = ASSERT_VALUE(maintenance.Post(kBg, "release", releaseID, base::AsBytes(release)));
  ASSERT_NE(released.Release, nullptr);
  EXPECT_EQ(released.Release->Sequence, 3u);

  const auto log = api_.Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "POST /api/native/v1/runtime/reserve ok -");
  EXPECT_EQ(log[1], "POST /api/native/v1/runtime/commit ok -");
  EXPECT_EQ(log[2], "POST /api/native/v1/runtime/renew ok -");
  EXPECT_EQ(log[3], "POST /api/native/v1/runtime/release ok -");
}

TEST_F(CustomerRuntimeAgainstTheFake, AdmissionFaultRows) {
  struct Row {
    const char* name;
    std::string fault;
    int status;  // a RuntimeStatusError of this status; 0: `otherwise`
    base::Error otherwise;
  };
  const std::vector<Row> rows = {
      {"409 sequence_conflict", R"({"status":409,"error":"sequence_conflict"})", 409, {}},
      {"410 sequence_conflict", R"({"status":410,"error":"sequence_conflict"})", 0,
       ErrAuthenticationRejected},
      {"403 session_binding_conflict",
       R"({"status":403,"error":"session_binding_conflict"})",
       403,
       {}},
      {"401 invalid_token", R"({"status":401,"error":"invalid_token"})", 401, {}},
      {"403 no_consented_capability", R"({"status":403,"error":"no_consented_capability"})", 0,
       ErrAuthenticationRejected},
      {"a redirect",
       R"({"status":307,"error":"not_found","headers":[["Location","https://127.0.0.1:9/x"]]})", 0,
       ErrAuthenticationRejected},
      {"a body of 16385 bytes", R"({"size":16385})", 0, ErrServiceUnavailable},
      {"a lease instead of the reservation", R"({"drop":["reservation"],"set":{"lease":"l.1"}})", 0,
       ErrAuthenticationRejected},
      {"a reservation with a space", R"({"set":{"reservation":"r 1"}})", 0,
       ErrAuthenticationRejected},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(api_.Reset());
    ASSERT_TRUE(api_.Faults("[" + row.fault + "]"));
    auto r = Admit("reserve", NewID());
    ASSERT_FALSE(r) << row.name;
    const auto* typed = base::As<RuntimeStatusError>(r.error());
    if (row.status) {
      ASSERT_NE(typed, nullptr) << row.name << ": " << r.error();
      EXPECT_EQ(typed->Status, row.status) << row.name;
    } else {
      EXPECT_EQ(typed, nullptr) << row.name;
      EXPECT_ERROR(r.error(), row.otherwise) << row.name;
    }
    EXPECT_EQ(api_.Log(), (std::vector<std::string>{"POST /api/native/v1/runtime/reserve ok -"}))
        << row.name;
  }
}

TEST_F(CustomerRuntimeAgainstTheFake, ASelectionChangedDuringTheAdmissionGivesNoReply) {
  ASSERT_TRUE(api_.Faults(R"([{"hold":true}])"));
  auto pending = std::async(std::launch::async, [this] { return Admit("reserve", NewID()); });
  ASSERT_TRUE(api_.WaitHeld());
  ASSERT_TRUE(SelectContext(client_, &list, "private", lent_.snapshot.identity.subject));
  ASSERT_TRUE(api_.Release());
  EXPECT_RESULT_ERROR(pending.get(), ErrContextChanged);
  // The service did answer, with a reservation.
  EXPECT_EQ(api_.Log(), (std::vector<std::string>{"POST /api/native/v1/runtime/reserve ok -"}));
  EXPECT_RESULT_ERROR(Admit("reserve", NewID()), ErrContextChanged);
}

}  // namespace
}  // namespace accountapi::testing
