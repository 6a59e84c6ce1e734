#include "companion/cspcustomeraccess/verifier.h"

#include <gtest/gtest.h>

#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"
#include "testkit/error_assert.h"

namespace cspcustomeraccess {
namespace {

using testing::JSON;
using testing::kSecondNS;
using testing::kT0;
using testing::RuntimeWorld;

class RegisteredVerifierTest : public ::testing::Test {
 protected:
  RuntimeWorld w;
  std::shared_ptr<Verifier> admission = w.Admission();

  base::Result<ReservedPolicy> Reserve(const JSON& claims) {
    return admission->VerifyReservation(w.Reservation(claims), w.Bounds());
  }
  std::shared_ptr<Verifier> Activate() {
    auto policy = ASSERT_VALUE(Reserve(w.ReservationClaims()));
    return ASSERT_VALUE(admission->ActivateReservation(policy));
  }
};

TEST_F(RegisteredVerifierTest, ReservationThenLeasesVerifyOnTheActiveVerifier) {
  auto policy = ASSERT_VALUE(Reserve(w.ReservationClaims()));
  auto binding = ASSERT_VALUE(policy.Binding());
  EXPECT_EQ(binding.PrincipalIssuer, testkit::kRuntimePrincipalIssuer);
  EXPECT_EQ(binding.Subject, testkit::TrustFactory::Subject());
  EXPECT_EQ(binding.ContextKind, "private");
  EXPECT_EQ(binding.UserEpoch, 1u);
  // exp = kT0 + 120, U = kT0 + 7: 113 s of local lifetime.
  EXPECT_EQ(ASSERT_VALUE(policy.proof().Remaining()), std::chrono::seconds(113));
  EXPECT_EQ(policy.SHA256(), base::crypto::Sha256(base::AsBytes(policy.compact())));
  EXPECT_EQ(policy.SHA256(), policy.proof().SHA256());
  auto ref = ASSERT_VALUE(policy.ReleaseReference());
  EXPECT_EQ(ref.LeaseID, testkit::kRuntimeLeaseID);
  EXPECT_EQ(ref.Sequence, 0u);
  EXPECT_EQ(ref.ControllerKeySHA256, w.Digests().ControllerKeySHA256);

  auto active = ASSERT_VALUE(admission->ActivateReservation(policy));
  auto lease = ASSERT_VALUE(active->Verify(w.Lease(w.LeaseClaims()), w.Bounds()));
  EXPECT_EQ(lease.Sequence(), 1u);
  EXPECT_EQ(ASSERT_VALUE(lease.MediaLimits()), (MediaLimits{true, 2500, true}));
  auto renewal = w.LeaseClaims(kT0 + 2, 60, 2);
  EXPECT_EQ(ASSERT_VALUE(active->Verify(w.Lease(renewal), w.Bounds())).Sequence(), 2u);
  EXPECT_EQ(ASSERT_VALUE(lease.ReleaseReference()).Sequence, 1u);
}

TEST_F(RegisteredVerifierTest, LifetimeCeilings) {
  struct Case {
    bool reservation;
    std::uint64_t lifetime;
    bool accepted;
  } cases[] = {{true, 120, true}, {true, 121, false}, {false, 60, true}, {false, 61, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reservation << " " << c.lifetime);
    RuntimeWorld fresh;
    auto verifier = fresh.Admission();
    if (c.reservation) {
      auto r = verifier->VerifyReservation(
          fresh.Reservation(fresh.ReservationClaims(kT0, c.lifetime)), fresh.Bounds());
      EXPECT_EQ(r.has_value(), c.accepted) << testkit::ErrorOf(r);
    } else {
      auto policy = ASSERT_VALUE(verifier->VerifyReservation(
          fresh.Reservation(fresh.ReservationClaims()), fresh.Bounds()));
      auto active = ASSERT_VALUE(verifier->ActivateReservation(policy));
      auto r = active->Verify(fresh.Lease(fresh.LeaseClaims(kT0, c.lifetime)), fresh.Bounds());
      EXPECT_EQ(r.has_value(), c.accepted) << testkit::ErrorOf(r);
    }
  }
}

TEST_F(RegisteredVerifierTest, ClaimRulesRefuseTheReservation) {
  const std::string longIssuer = "https://login.example.test/" + std::string(486, 'a');
  struct Case {
    const char* name;
    std::function<void(JSON&)> edit;
  } cases[] = {
      {"sequence 1", [](JSON& c) { c.Set("sequence", "1"); }},
      {"nbf one second after iat", [](JSON& c) { c.Set("nbf", std::to_string(kT0 + 1)); }},
      {"21st member", [](JSON& c) { c.Set("extra", "1"); }},
      {"19 members", [](JSON& c) { c.Remove("user_epoch"); }},
      {"null member", [](JSON& c) { c.Set("user_epoch", "null"); }},
      {"rights without agent",
       [](JSON& c) {
         c.Set("rights", R"({"max_streaming_bitrate_kbps":1,"file_transfer_allowed":true})");
       }},
      {"bitrate 0",
       [](JSON& c) {
         c.Set(
             "rights",
             R"({"max_streaming_bitrate_kbps":0,"file_transfer_allowed":true,"agent_api_allowed":true})");
       }},
      {"rights null", [](JSON& c) { c.Set("rights", "null"); }},
      {"version 2", [](JSON& c) { c.Set("version", "2"); }},
      {"member name in other case", [](JSON& c) { c.Remove("version").Set("Version", "1"); }},
      {"lease id upper case",
       [](JSON& c) { c.SetString("lease_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"); }},
      {"generation 0", [](JSON& c) { c.Set("generation", "0"); }},
      {"policy revision 0", [](JSON& c) { c.Set("policy_revision", "0"); }},
      {"issuer with trailing slash",
       [](JSON& c) { c.SetString("principal_issuer", "https://login.example.test/"); }},
      {"issuer with lone ?",
       [](JSON& c) { c.SetString("principal_issuer", "https://login.example.test?"); }},
      {"issuer with fragment",
       [](JSON& c) { c.SetString("principal_issuer", "https://login.example.test#a"); }},
      {"issuer with user information",
       [](JSON& c) { c.SetString("principal_issuer", "https://ada@login.example.test"); }},
      {"issuer over http",
       [](JSON& c) { c.SetString("principal_issuer", "http://login.example.test"); }},
      {"issuer of 513 characters", [&](JSON& c) { c.SetString("principal_issuer", longIssuer); }},
      {"private context with another id",
       [](JSON& c) {
         c.Set("context", R"({"kind":"private","id":"11111111-2222-4333-8444-555555555555"})");
       }},
      {"private context with a company epoch", [](JSON& c) { c.Set("company_epoch", "1"); }},
      {"unknown context kind",
       [](JSON& c) {
         c.Set("context", R"({"kind":"team","id":"5d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d"})");
       }},
      {"context with a third member",
       [](JSON& c) {
         c.Set("context",
               R"({"kind":"private","id":"5d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d","x":1})");
       }},
      {"another controller",
       [](JSON& c) {
         c.SetString("controller_key_sha256", base::EncodeBase64url(testing::Fill(0x01)));
       }},
      {"another session binding",
       [](JSON& c) {
         c.SetString("session_binding_sha256", base::EncodeBase64url(testing::Fill(0x01)));
       }},
      {"padded digest",
       [](JSON& c) {
         c.SetString("registry_scope_sha256", base::EncodeBase64url(testing::Fill(0x5A)) + "=");
       }},
      {"user epoch above 2^63 - 1", [](JSON& c) { c.Set("user_epoch", "9223372036854775808"); }},
  };
  ASSERT_EQ(longIssuer.size(), 513u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeWorld fresh;
    JSON claims = fresh.ReservationClaims();
    c.edit(claims);
    EXPECT_RESULT_ERROR(
        fresh.Admission()->VerifyReservation(fresh.Reservation(claims), fresh.Bounds()),
        ErrProofRejected);
  }
}

TEST_F(RegisteredVerifierTest, CompanyContextCarriesAnyEpochs) {
  JSON claims = w.ReservationClaims();
  claims.Set("context", R"({"kind":"company","id":"11111111-2222-4333-8444-555555555555"})");
  claims.Set("company_epoch", "7").Set("user_epoch", "0");
  auto policy = ASSERT_VALUE(Reserve(claims));
  auto binding = ASSERT_VALUE(policy.Binding());
  EXPECT_EQ(binding.ContextKind, "company");
  EXPECT_EQ(binding.CompanyEpoch, 7u);
}

TEST_F(RegisteredVerifierTest, LeasesMustKeepTheReservationsBinding) {
  struct Case {
    const char* name;
    std::function<void(JSON&)> edit;
  } cases[] = {
      {"sequence 0", [](JSON& c) { c.Set("sequence", "0"); }},
      {"another lease id",
       [](JSON& c) { c.SetString("lease_id", "11111111-2222-4333-8444-555555555555"); }},
      {"another generation", [](JSON& c) { c.Set("generation", "2"); }},
      {"another user epoch", [](JSON& c) { c.Set("user_epoch", "2"); }},
      {"another company epoch", [](JSON& c) { c.Set("company_epoch", "1"); }},
      {"another subject",
       [](JSON& c) {
         c.SetString("sub", "11111111-2222-4333-8444-555555555555");
         c.Set("context", R"({"kind":"private","id":"11111111-2222-4333-8444-555555555555"})");
       }},
      {"another principal issuer",
       [](JSON& c) { c.SetString("principal_issuer", "https://other.example.test"); }},
      {"another context",
       [](JSON& c) {
         c.Set("context", R"({"kind":"company","id":"5d1c9e2a-7b3f-4a6e-9c8d-1f2e3a4b5c6d"})");
       }},
      {"reservation type", [](JSON&) {}},
  };
  auto active = Activate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSON claims = w.LeaseClaims();
    c.edit(claims);
    const bool asReservation = std::string_view(c.name) == "reservation type";
    const std::string token = asReservation ? w.Sign(kReservationType, claims) : w.Lease(claims);
    EXPECT_RESULT_ERROR(active->Verify(token, w.Bounds()), ErrProofRejected);
  }
  EXPECT_TRUE(active->Verify(w.Lease(w.LeaseClaims()), w.Bounds()));
}

TEST_F(RegisteredVerifierTest, IssuerRule) {
  struct Case {
    std::string issuer;
    bool valid;
  } cases[] = {
      {"https://login.example.test", true},
      {"https://login.example.test:8443/tenant/a", true},
      {"https://[2001:db8::1]/x", true},
      {"https://login.example.test/a%2Fb", true},
      {"https://login.example.test/", false},
      {"https://login.example.test?", false},
      {"https://login.example.test/?a=1", false},
      {"https://login.example.test#", false},
      {"https://ada:pw@login.example.test", false},
      {"https://ada@login.example.test/tenant", false},
      {"https://login.example.test/tenant@a", true},
      {"http://login.example.test", false},
      {"HTTPS://login.example.test", false},
      {"https:login.example.test", false},
      {"https:///path", false},
      {"https://login.example.test:", true},
      {"https://login.example.test:8443:1", false},
      {"https://login.example.test:44x", false},
      {"https://login.example.test/a%zz", false},
      {"https://login.example.test/a b", false},
      {"https://login.example.test/a\tb", false},
      {"https://login.example.test/a\r\n", false},
      {"https://login.example.test\\a", false},
      {"https://l\xc3\xb6gin.example.test", false},
      {"", false},
      {"https://" + std::string(504, 'a'), true},
      {"https://" + std::string(505, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(issuerValid(c.issuer), c.valid) << c.issuer;
}

TEST_F(RegisteredVerifierTest, DocumentsMustHoldAtBothTimeBounds) {
  struct Case {
    const char* name;
    std::function<void(testing::MovableBounds&)> bounds;
    std::uint64_t iat;
  } cases[] = {
      // nbf = iat = kT0 + 6 lies between L and U.
      {"valid at U but not at L", [](auto& b) { b.Set(5, 7); }, kT0 + 6},
      {"expired by U", [](auto& b) { b.Set(5, 120); }, kT0},
      {"U before L", [](auto& b) { b.Set(7, 5); }, kT0},
      {"zero L",
       [](auto& b) { *b.cell = RegistryTimeBounds{{}, base::WallTime::FromUnixMillis(1)}; }, kT0},
      {"L before the epoch", [](auto& b) { b.SetMS(-1000, (kT0 + 7) * 1000); }, kT0},
      {"bounds fail", [](auto& b) { *b.cell = base::Fail(base::Error::Fixed("no time")); }, kT0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeWorld fresh;
    c.bounds(fresh.bounds);
    EXPECT_RESULT_ERROR(fresh.Admission()->VerifyReservation(
                            fresh.Reservation(fresh.ReservationClaims(c.iat)), fresh.Bounds()),
                        ErrProofRejected);
  }
  EXPECT_RESULT_ERROR(admission->VerifyReservation(w.Reservation(w.ReservationClaims()), nullptr),
                      ErrProofRejected);
}

TEST_F(RegisteredVerifierTest, TheSameTokenReturnsTheFirstPolicyAndAnotherIsRefused) {
  const std::string token = w.Reservation(w.ReservationClaims());
  auto first = ASSERT_VALUE(admission->VerifyReservation(token, w.Bounds()));
  w.clock->Advance(std::chrono::seconds(10));
  w.bounds.Set(15, 17);
  auto again = ASSERT_VALUE(admission->VerifyReservation(token, w.Bounds()));
  EXPECT_EQ(again.proof().anchor(), first.proof().anchor());
  // Still counting from the first verification, not prolonged.
  EXPECT_EQ(ASSERT_VALUE(again.proof().Remaining()), std::chrono::seconds(103));

  const std::string other = w.Reservation(w.ReservationClaims(kT0 + 1));
  EXPECT_RESULT_ERROR(admission->VerifyReservation(other, w.Bounds()), ErrProofRejected);

  auto active = ASSERT_VALUE(admission->ActivateReservation(first));
  EXPECT_RESULT_ERROR(admission->ActivateReservation(first), ErrProofRejected);
  EXPECT_RESULT_ERROR(first.ActiveVerifier(), ErrProofRejected);
  EXPECT_RESULT_ERROR(admission->VerifyReservation(other, w.Bounds()), ErrProofRejected);
  // The active verifier stores no reservation of its own.
  EXPECT_RESULT_ERROR(active->VerifyReservation(token, w.Bounds()), ErrProofRejected);
}

TEST_F(RegisteredVerifierTest, ALeaseOnTheAdmissionVerifierOrAForeignPolicyIsRefused) {
  auto policy = ASSERT_VALUE(Reserve(w.ReservationClaims()));
  EXPECT_RESULT_ERROR(admission->Verify(w.Lease(w.LeaseClaims()), w.Bounds()), ErrProofRejected);
  auto other = w.Admission();
  EXPECT_RESULT_ERROR(other->ActivateReservation(policy), ErrProofRejected);
  EXPECT_TRUE(admission->ActivateReservation(policy));
}

TEST_F(RegisteredVerifierTest, AClockStepBackIsStickyFromThenOn) {
  auto policy = ASSERT_VALUE(Reserve(w.ReservationClaims()));
  w.clock->Set(w.clock->Peek() - 1);
  EXPECT_ERROR(policy.RequireCurrent(), ErrClockUnavailable);
  w.clock->Set(w.clock->Peek() + 10 * kSecondNS);
  EXPECT_ERROR(policy.RequireCurrent(), ErrClockUnavailable);
  EXPECT_RESULT_ERROR(policy.proof().Remaining(), ErrClockUnavailable);
  EXPECT_RESULT_ERROR(policy.Binding(), ErrClockUnavailable);
  EXPECT_RESULT_ERROR(admission->VerifyReservation(policy.compact(), w.Bounds()),
                      ErrClockUnavailable);
  EXPECT_ERROR(admission->claimOwner(policy.SHA256()), ErrProofRejected);
  EXPECT_RESULT_ERROR(policy.Constrain(false, "view"), ErrProofRejected);
}

TEST_F(RegisteredVerifierTest, AFailingClockIsStickyToo) {
  auto active = Activate();
  w.clock->SetFailing(true);
  EXPECT_RESULT_ERROR(active->Verify(w.Lease(w.LeaseClaims()), w.Bounds()), ErrClockUnavailable);
  w.clock->SetFailing(false);
  EXPECT_RESULT_ERROR(active->Verify(w.Lease(w.LeaseClaims()), w.Bounds()), ErrClockUnavailable);
}

TEST_F(RegisteredVerifierTest, RunningOutEndsTheReservationAndTheLease) {
  auto policy = ASSERT_VALUE(Reserve(w.ReservationClaims()));
  auto active = ASSERT_VALUE(admission->ActivateReservation(policy));
  auto lease = ASSERT_VALUE(active->Verify(w.Lease(w.LeaseClaims()), w.Bounds()));
  w.clock->Advance(std::chrono::seconds(53) - std::chrono::nanoseconds(1));
  EXPECT_EQ(ASSERT_VALUE(lease.Remaining()), std::chrono::nanoseconds(1));
  w.clock->Advance(std::chrono::nanoseconds(1));
  EXPECT_ERROR(lease.RequireCurrent(), ErrLeaseEnded);
  EXPECT_RESULT_ERROR(lease.MediaLimits(), ErrLeaseEnded);
  EXPECT_RESULT_ERROR(lease.ReleaseReference(), ErrLeaseEnded);

  w.clock->Advance(std::chrono::seconds(60));
  EXPECT_ERROR(policy.RequireCurrent(), ErrLeaseEnded);
  EXPECT_RESULT_ERROR(policy.Binding(), ErrLeaseEnded);
  EXPECT_RESULT_ERROR(policy.ActiveVerifier(), ErrLeaseEnded);
  EXPECT_RESULT_ERROR(policy.ReleaseReference(), ErrLeaseEnded);
  EXPECT_RESULT_ERROR(policy.Constrain(false, "view"), ErrProofRejected);
}

TEST_F(RegisteredVerifierTest, ConstrainNarrowsTheAgentAndNeverWidens) {
  struct Case {
    bool rightsAgent;
    bool agent;
    std::string media;
    bool ok;
    bool wantAgent;
  } cases[] = {
      {false, true, "view", true, false},  {false, false, "interactive", true, false},
      {false, true, "none", false, false}, {true, true, "none", true, true},
      {true, false, "none", false, false}, {true, true, "interactive", true, true},
      {true, true, "full", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rightsAgent << c.agent << c.media);
    RuntimeWorld fresh;
    JSON claims = fresh.ReservationClaims();
    claims.Set(
        "rights",
        std::string(
            R"({"max_streaming_bitrate_kbps":900,"file_transfer_allowed":false,"agent_api_allowed":)") +
            (c.rightsAgent ? "true" : "false") + "}");
    auto policy = ASSERT_VALUE(
        fresh.Admission()->VerifyReservation(fresh.Reservation(claims), fresh.Bounds()));
    auto got = policy.Constrain(c.agent, c.media);
    ASSERT_EQ(got.has_value(), c.ok) << testkit::ErrorOf(got);
    if (!c.ok) {
      EXPECT_RESULT_ERROR(got, ErrProofRejected);
      continue;
    }
    EXPECT_EQ(std::get<0>(*got), c.wantAgent);
    EXPECT_EQ(std::get<1>(*got), c.media);
  }
}

TEST_F(RegisteredVerifierTest, ClaimOwnerSucceedsOnce) {
  auto active = Activate();
  EXPECT_FALSE(active->claimOwner(testing::Fill(1)));
  EXPECT_ERROR(active->claimOwner(testing::Fill(1)), ErrProofRejected);
  EXPECT_ERROR(active->claimOwner(testing::Fill(2)), ErrProofRejected);
}

TEST_F(RegisteredVerifierTest, AClaimedAdmissionVerifierStoresNoReservation) {
  EXPECT_FALSE(admission->claimOwner(testing::Fill(1)));
  EXPECT_RESULT_ERROR(Reserve(w.ReservationClaims()), ErrProofRejected);
}

TEST_F(RegisteredVerifierTest, AdmissionNeedsFourNonZeroFacts) {
  for (int i = 0; i < 4; ++i) {
    AdmissionBinding a = w.admission;
    Digest* fields[] = {&a.ControllerKey, &a.TargetKey, &a.RegistryScope, &a.JoinIntent};
    fields[i]->fill(0);
    EXPECT_RESULT_ERROR(newAdmissionVerifier(w.policy, a, w.clock), ErrProofRejected) << i;
  }
  w.clock->SetFailing(true);
  EXPECT_RESULT_ERROR(newAdmissionVerifier(w.policy, w.admission, w.clock), ErrClockUnavailable);
}

TEST_F(RegisteredVerifierTest, ValuesPrintRedacted) {
  auto policy = ASSERT_VALUE(Reserve(w.ReservationClaims()));
  EXPECT_EQ(::testing::PrintToString(policy), "customer reserved policy [redacted]");
  EXPECT_EQ(::testing::PrintToString(policy.proof()), "customer runtime lease [redacted]");
  EXPECT_EQ(::testing::PrintToString(policy.binding()), "customer runtime binding [redacted]");
  EXPECT_EQ(::testing::PrintToString(*admission), "customer runtime verifier [redacted]");
  EXPECT_EQ(::testing::PrintToString(ReleaseReference{}), "runtime release reference [redacted]");
}

}  // namespace
}  // namespace cspcustomeraccess

namespace cspcustomeraccess {
namespace {

TEST(RegisteredVerifierLifetimeTest, AVerifierIsFreedWithItsLastHolder) {
  testing::RuntimeWorld w;
  std::weak_ptr<Verifier> admissionWeak, activeWeak;
  {
    auto admission = w.Admission();
    admissionWeak = admission;
    auto policy = ASSERT_VALUE(
        admission->VerifyReservation(w.Reservation(w.ReservationClaims()), w.Bounds()));
    ASSERT_TRUE(admission->VerifyReservation(policy.compact(), w.Bounds()));
    auto active = ASSERT_VALUE(admission->ActivateReservation(policy));
    activeWeak = active;
    ASSERT_TRUE(active->Verify(w.Lease(w.LeaseClaims()), w.Bounds()));
  }
  EXPECT_TRUE(admissionWeak.expired());
  EXPECT_TRUE(activeWeak.expired());
}

}  // namespace
}  // namespace cspcustomeraccess
