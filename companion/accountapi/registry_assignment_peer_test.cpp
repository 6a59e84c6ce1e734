// Registry assignments and service grants requested from the native account
// API fake, which signs the minted claims with the trust factory's account
// authority key.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/accountapi/api_testing.h"
#include "companion/accountapi/assignment_testing.h"
#include "companion/accountapi/registry_assignment.h"
#include "companion/accountapi/registry_service_grant.h"
#include "testkit/error_assert.h"

namespace accountapi::testing {
namespace {

// Company A of the fake: registry available, revision 3.
constexpr std::string_view kCompanyA = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";

class AssignmentAgainstTheFake : public AccountAPITest {
 protected:
  void SetUp() override {
    AccountAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto ms = ASSERT_VALUE(client_->TimeForAccountChecks().UnixMillis());
    t0 = static_cast<std::uint64_t>(ms) / 1000 * 1000;
    assignmentTrust = std::make_unique<AssignmentTrust>(t0);
    requests.emplace(client_);
    list = ASSERT_VALUE(Contexts(client_, kBg, *requests));
    selection = ASSERT_VALUE(SelectContext(client_, &list, "company", kCompanyA));
  }

  // Has the fake sign `claims` (its request_id replaced by the request's)
  // with the named factory key under the assignment authority's header.
  void FakeSigns(const Claims& claims, std::string_view keyName = "account-authority",
                 std::string_view member = "assignment", std::string_view typ = kAssignmentType) {
    testkit::TrustFactory& f = assignmentTrust->trust;
    const std::string header =
        testkit::TrustFactory::AccountHeader(assignmentTrust->Authority(), typ);
    const std::string config =
        "{" + Quoted(member) +
        ":{\"seed\":" + Quoted(base::EncodeBase64url(testkit::TrustFactory::SeedFor(keyName))) +
        ",\"x\":" + Quoted(base::EncodeBase64url(f.PublicKey(keyName))) +
        ",\"header\":" + Claims::Quote(header) + ",\"claims\":" + claims.Text() + "}}";
    ASSERT_TRUE(api_.Config(config));
  }

  std::optional<clientRequests> requests;  // of client_, made in SetUp
  std::uint64_t t0 = 0;
  std::unique_ptr<AssignmentTrust> assignmentTrust;
  ContextList list;
  std::shared_ptr<ContextSelection> selection;
};

TEST_F(AssignmentAgainstTheFake, TheFakesAssignmentVerifies) {
  FakeSigns(assignmentTrust->ValidClaims(*selection, "placeholder"));
  auto a = ASSERT_VALUE(
      RequestRegistryAssignment(client_, kBg, selection, assignmentTrust->profile, *requests));
  EXPECT_EQ(a.mode(), "manufacturer");
  EXPECT_EQ(a.revision(), 3u);
  EXPECT_EQ(a.expiresAtMS(), t0 + kHourMS);
  EXPECT_FALSE(a.RequireForNewConnection(client_->TimeForAccountChecks()));
  EXPECT_EQ(api_.Log(), (std::vector<std::string>{"GET /api/native/v1/contexts ok -",
                                                  "POST /api/native/v1/assignment ok -"}));
}

TEST_F(AssignmentAgainstTheFake, AKeyOutsideTheProfileIsRefused) {
  FakeSigns(assignmentTrust->ValidClaims(*selection, "placeholder"), "other-authority");
  EXPECT_RESULT_ERROR(
      RequestRegistryAssignment(client_, kBg, selection, assignmentTrust->profile, *requests),
      ErrAuthenticationRejected);
}

TEST_F(AssignmentAgainstTheFake, SelectingAnotherContextAfterTheAnswerIsChanged) {
  FakeSigns(assignmentTrust->ValidClaims(*selection, "placeholder"));
  auto a = ASSERT_VALUE(
      RequestRegistryAssignment(client_, kBg, selection, assignmentTrust->profile, *requests));
  ASSERT_TRUE(SelectContext(client_, &list, "private", lent_.snapshot.identity.subject));
  EXPECT_ERROR(a.RequireForNewConnection(client_->TimeForAccountChecks()), ErrContextChanged);
}

TEST_F(AssignmentAgainstTheFake, TheFakesGrantVerifies) {
  FakeSigns(assignmentTrust->ValidClaims(*selection, "placeholder"));
  auto a = ASSERT_VALUE(
      RequestRegistryAssignment(client_, kBg, selection, assignmentTrust->profile, *requests));
  AccountServiceAdmissionBinding binding;
  binding.EndpointPublicKey = assignmentTrust->trust.PublicKey32("endpoint");
  binding.AdmissionProofSHA256 =
      base::crypto::Sha256(base::AsBytes(std::string_view("the endpoint's proof")));
  binding.ProductRole = "qs-companion";
  binding.Operation = "rendezvous_endpoint";
  FakeSigns(AssignmentTrust::GrantClaims(a, binding, "placeholder", t0 / 1000), "account-authority",
            "serviceGrant", cspconnectioninfo::kServiceGrantType);
  auto g = ASSERT_VALUE(RequestRegistryServiceGrant(client_, kBg, a, binding, *requests));
  EXPECT_FALSE(g.RequireForNewAdmission(client_->TimeForAccountChecks()));
  EXPECT_EQ(api_.Log().back(), "POST /api/native/v1/service-grant ok -");

  // Signed by a key outside the profile: refused.
  FakeSigns(AssignmentTrust::GrantClaims(a, binding, "placeholder", t0 / 1000), "other-authority",
            "serviceGrant", cspconnectioninfo::kServiceGrantType);
  EXPECT_RESULT_ERROR(RequestRegistryServiceGrant(client_, kBg, a, binding, *requests),
                      ErrAuthenticationRejected);
}

}  // namespace
}  // namespace accountapi::testing
