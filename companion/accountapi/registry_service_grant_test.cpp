#include "companion/accountapi/registry_service_grant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/accountapi/assignment_testing.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "testkit/error_assert.h"

namespace accountapi::testing {
namespace {

constexpr std::string_view kRequestID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";  // FakeRequests'
constexpr std::string_view kProof = "the endpoint's admission proof";

std::string B64(base::ByteView bytes) { return Quoted(base::EncodeBase64url(bytes)); }

class ServiceGrantTest : public AssignmentFixture {
 protected:
  void SetUp() override {
    selection = Select("company", kOtherCompany);
    assignment = ASSERT_VALUE(verifyRegistryAssignment(account.client, selection, profile,
                                                       Sign(ValidClaims(*selection, kRequestID)),
                                                       kRequestID, AtMS(kT0 + 1000)));
    binding.EndpointPublicKey = trust.PublicKey32("endpoint");
    binding.AdmissionProofSHA256 = base::crypto::Sha256(base::AsBytes(kProof));
    binding.ProductRole = "qs-companion";
    binding.Operation = "rendezvous_endpoint";
  }

  Claims GrantClaims(std::uint64_t iatS = kT0 / 1000 + 1) {
    return AssignmentTrust::GrantClaims(assignment, binding, kRequestID, iatS);
  }
  std::string SignGrant(const Claims& c) { return Sign(c, cspconnectioninfo::kServiceGrantType); }

  base::Result<RegistryServiceGrant> Verify(const std::string& compact,
                                            std::uint64_t nowMS = kT0 + 2000) {
    return verifyRegistryServiceGrantTarget(account.client, assignment, compact, kRequestID,
                                            AtMS(nowMS), binding);
  }
  std::string Answer(const std::string& compact) {
    return "{\"version\":1,\"request_id\":" + Quoted(kRequestID) + ",\"grant\":" + Quoted(compact) +
           "}";
  }
  std::function<base::WallTime()> Clock() {
    return [this] { return AtMS(clockMS.load()); };
  }

  std::shared_ptr<ContextSelection> selection;
  RegistryAssignment assignment;
  AccountServiceAdmissionBinding binding;
  std::atomic<std::uint64_t> clockMS{kT0 + 2000};
};

TEST_F(ServiceGrantTest, RequestedGrantVerifies) {
  const std::string compact = SignGrant(GrantClaims());
  requests.answer = Answer(compact);
  deviceMS = kT0 + 2000;
  auto g =
      ASSERT_VALUE(RequestRegistryServiceGrant(account.client, kBg, assignment, binding, requests));
  EXPECT_EQ(ASSERT_VALUE(g.CompactForNewAdmission(AtMS(kT0 + 2000))), compact);
  EXPECT_FALSE(g.RequireForNewAdmission(AtMS(kT0 + 2000)));

  ASSERT_EQ(requests.posts.size(), 1u);
  EXPECT_EQ(requests.posts[0].first, kServiceGrantPath);
  const base::crypto::Digest32 hash =
      base::crypto::Sha256(base::AsBytes(assignment.document().Compact()));
  EXPECT_EQ(requests.posts[0].second,
            "{\"version\":1,\"request_id\":" + Quoted(kRequestID) + ",\"assignment_id\":" +
                Quoted(kAssignmentID) + ",\"assignment_sha256\":" + B64(hash) +
                ",\"endpoint_public_key\":" + B64(binding.EndpointPublicKey) +
                ",\"product_role\":\"qs-companion\",\"operation\":\"rendezvous_endpoint\","
                "\"admission_proof_sha256\":" +
                B64(binding.AdmissionProofSHA256) + "}");
  std::ostringstream printed;
  printed << g;
  EXPECT_EQ(printed.str(), "Telvora native service grant [redacted]");
}

// The bodies the account service reads, against vectors written from the
// request's rules by testdata/make_grant_requests.py.
TEST(ServiceGrantRequest, TheBodyIsWrittenExactly) {
  constexpr std::string_view kCompact =
      "eyJhbGciOiJFZERTQSIsImtpZCI6ImEiLCJ0eXAiOiJ4In0.eyJ2ZXJzaW9uIjoxfQ.c2lnbmF0dXJl";
  AccountServiceAdmissionBinding endpoint;
  for (std::size_t i = 0; i < endpoint.EndpointPublicKey.size(); ++i)
    endpoint.EndpointPublicKey[i] = std::uint8_t(i + 1);
  endpoint.AdmissionProofSHA256 =
      base::crypto::Sha256(base::AsBytes(std::string_view("the endpoint's admission proof")));
  endpoint.ProductRole = "qs-companion";
  endpoint.Operation = "rendezvous_endpoint";
  AccountServiceAdmissionBinding controller;
  controller.EndpointPublicKey.fill(0xFB);
  controller.AdmissionProofSHA256 =
      base::crypto::Sha256(base::AsBytes(std::string_view("a controller's admission proof")));
  controller.ProductRole = "qs-mobile";
  controller.Operation = "rendezvous_controller";

  std::istringstream expected(ReadTestFile("service_grant_requests.txt"));
  for (const AccountServiceAdmissionBinding* b : {&endpoint, &controller}) {
    SCOPED_TRACE(b->Operation);
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    auto body =
        ASSERT_VALUE(encodeServiceGrantRequestFields(kRequestID, kAssignmentID, kCompact, *b));
    EXPECT_EQ(base::AsString(body.view()), line);
  }
  controller.ProductRole = "\xff";
  EXPECT_RESULT_ERROR(
      encodeServiceGrantRequestFields(kRequestID, kAssignmentID, kCompact, controller),
      ErrAuthenticationRejected);
}

TEST_F(ServiceGrantTest, EachMismatchWithTheAssignmentIsRejected) {
  ASSERT_TRUE(Verify(SignGrant(GrantClaims()))) << "the valid grant";
  struct Case {
    const char* name;
    std::function<void(Claims&)> bend;
  };
  const std::vector<Case> cases = {
      {"another principal issuer",
       [](Claims& c) { c.SetString("principal_issuer", "https://other.example"); }},
      {"another subject",
       [](Claims& c) { c.SetString("sub", "5d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d"); }},
      {"another DPoP key", [](Claims& c) { c.Set("instance_jkt", B64(base::Bytes(32, 0x4A))); }},
      {"another company",
       [](Claims& c) {
         c.Set("context", "{\"kind\":\"company\",\"id\":" + Quoted(kDelegatedCompany) + "}");
       }},
      {"another assignment id",
       [](Claims& c) { c.SetString("assignment_id", "1a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9"); }},
      {"another assignment hash",
       [](Claims& c) { c.Set("assignment_sha256", B64(base::Bytes(32, 0x41))); }},
      {"another config revision", [](Claims& c) { c.Set("config_revision", "8"); }},
      {"another request", [](Claims& c) { c.SetString("request_id", kAssignmentID); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Claims c = GrantClaims();
    k.bend(c);
    EXPECT_RESULT_ERROR(Verify(SignGrant(c)), ErrAuthenticationRejected);
  }
}

TEST_F(ServiceGrantTest, AGrantThatOutlivesItsAssignmentIsRejected) {
  // The assignment ends at kT0 + 1 h; a grant issued 600 s before lasts 300 s longer.
  const std::uint64_t iat = (kT0 + kHourMS) / 1000 - 600;
  EXPECT_RESULT_ERROR(Verify(SignGrant(GrantClaims(iat)), iat * 1000), ErrAuthenticationRejected);
  const std::uint64_t fits = (kT0 + kHourMS) / 1000 - 900;
  EXPECT_TRUE(Verify(SignGrant(GrantClaims(fits)), fits * 1000));
}

TEST_F(ServiceGrantTest, InvalidBindingsAreRefusedBeforeSending) {
  const AccountServiceAdmissionBinding valid = binding;
  struct Case {
    const char* name;
    std::function<void(AccountServiceAdmissionBinding&)> bend;
  };
  const std::vector<Case> cases = {
      {"all-zero endpoint key", [](auto& b) { b.EndpointPublicKey = {}; }},
      {"all-zero proof hash", [](auto& b) { b.AdmissionProofSHA256 = {}; }},
      {"endpoint operation for qs-link", [](auto& b) { b.ProductRole = "qs-link"; }},
      {"qs-mobile under the companion's profile", [](auto& b) { b.ProductRole = "qs-mobile"; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AccountServiceAdmissionBinding b = valid;
    k.bend(b);
    EXPECT_RESULT_ERROR(RequestRegistryServiceGrant(account.client, kBg, assignment, b, requests),
                        ErrAuthenticationRejected);
  }
  EXPECT_TRUE(requests.posts.empty());
}

TEST_F(ServiceGrantTest, ASignOutDuringTheRequestIsChanged) {
  requests.answer = Answer(SignGrant(GrantClaims()));
  deviceMS = kT0 + 2000;
  requests.onPost = [&] { EXPECT_FALSE(account.client->Logout()); };
  EXPECT_RESULT_ERROR(
      RequestRegistryServiceGrant(account.client, kBg, assignment, binding, requests),
      ErrContextChanged);
}

TEST_F(ServiceGrantTest, ASelectionChangeWhileTakingTheTokensSendsNothing) {
  deviceMS = kT0 + 2000;
  requests.onTokens = [&] { Select("company", kDelegatedCompany); };
  EXPECT_RESULT_ERROR(
      RequestRegistryServiceGrant(account.client, kBg, assignment, binding, requests),
      ErrContextChanged);
  EXPECT_TRUE(requests.posts.empty());
}

TEST_F(ServiceGrantTest, CompactForNewAdmissionEndsWithTheDocumentAndTheSelection) {
  auto g = ASSERT_VALUE(Verify(SignGrant(GrantClaims())));
  const std::uint64_t exp = (kT0 / 1000 + 1 + 900) * 1000;
  EXPECT_TRUE(g.CompactForNewAdmission(AtMS(exp - 1)));
  EXPECT_RESULT_ERROR(g.CompactForNewAdmission(AtMS(exp)), ErrAuthenticationRejected);
  Select("company", kDelegatedCompany);
  EXPECT_RESULT_ERROR(g.CompactForNewAdmission(AtMS(kT0 + 2000)), ErrContextChanged);
  EXPECT_RESULT_ERROR(RegistryServiceGrant().CompactForNewAdmission(AtMS(kT0 + 2000)),
                      ErrAuthenticationRejected);
}

TEST_F(ServiceGrantTest, UseForNewAdmissionChecksEverythingBeforeUse) {
  const std::string compact = SignGrant(GrantClaims());
  auto g = ASSERT_VALUE(Verify(compact));
  int used = 0;
  auto use = [&] {
    ++used;
    return base::Error();
  };
  std::string oneOff = compact;
  oneOff.back() = oneOff.back() == 'A' ? 'B' : 'A';
  EXPECT_ERROR(g.UseForNewAdmission(kBg, oneOff, base::AsBytes(kProof), Clock(), use),
               ErrAuthenticationRejected);
  EXPECT_ERROR(g.UseForNewAdmission(kBg, compact, base::AsBytes(std::string_view("another proof")),
                                    Clock(), use),
               ErrAuthenticationRejected);
  clockMS = (kT0 / 1000 + 1 + 900) * 1000;
  EXPECT_ERROR(g.UseForNewAdmission(kBg, compact, base::AsBytes(kProof), Clock(), use),
               ErrAuthenticationRejected);
  clockMS = kT0 + 2000;
  auto [cancelled, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_ERROR(g.UseForNewAdmission(cancelled, compact, base::AsBytes(kProof), Clock(), use),
               base::ErrCanceled);
  // A context that ends once the lock is held, every check passing.
  auto [ending, end] = base::WithCancel(kBg);
  const auto endingClock = [&end, this] {
    end();
    return AtMS(clockMS.load());
  };
  EXPECT_ERROR(g.UseForNewAdmission(ending, compact, base::AsBytes(kProof), endingClock, use),
               base::ErrCanceled);
  EXPECT_EQ(used, 0);

  const base::Error own = base::Error::Fixed("the registry write failed");
  EXPECT_ERROR(
      g.UseForNewAdmission(kBg, compact, base::AsBytes(kProof), Clock(), [&] { return own; }), own);

  // The account lock is held while `use` runs.
  base::Error other;
  EXPECT_FALSE(g.UseForNewAdmission(kBg, compact, base::AsBytes(kProof), Clock(), [&] {
    std::thread t([&] {
      auto [ctx, stop] =
          base::WithTimeout(kBg, std::chrono::milliseconds(20), base::SystemContinuousClock());
      other = account.client->ownerLock().LockContext(&ctx);
      if (!other) account.client->ownerLock().Unlock();
    });
    t.join();
    return base::Error();
  }));
  EXPECT_ERROR(other, base::ErrDeadlineExceeded);

  Select("company", kDelegatedCompany);
  EXPECT_ERROR(g.UseForNewAdmission(kBg, compact, base::AsBytes(kProof), Clock(), use),
               ErrContextChanged);
  EXPECT_EQ(used, 0);
}

TEST_F(ServiceGrantTest, UseWaitingForTheLockEndsWithTheContext) {
  const std::string compact = SignGrant(GrantClaims());
  auto g = ASSERT_VALUE(Verify(compact));
  auto [ctx, cancel] = base::WithCancel(kBg);
  account.client->ownerLock().Lock();
  base::Error err;
  std::thread t([&] {
    err = g.UseForNewAdmission(ctx, compact, base::AsBytes(kProof), Clock(),
                               [] { return base::Error(); });
  });
  cancel();
  t.join();
  account.client->ownerLock().Unlock();
  EXPECT_ERROR(err, base::ErrCanceled);
}

}  // namespace
}  // namespace accountapi::testing
