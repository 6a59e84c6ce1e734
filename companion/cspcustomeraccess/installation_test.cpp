#include "companion/cspcustomeraccess/installation.h"

#include <gtest/gtest.h>

#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"
#include "companion/cspcustomeraccess/installation_testing.h"
#include "testkit/error_assert.h"

namespace cspcustomeraccess {
namespace {

using testing::JSON;
using testing::kT0;
using testing::RuntimeWorld;

std::string Rights(std::uint64_t bitrate, bool files, bool agent) {
  return R"({"max_streaming_bitrate_kbps":)" + std::to_string(bitrate) +
         R"(,"file_transfer_allowed":)" + (files ? "true" : "false") + R"(,"agent_api_allowed":)" +
         (agent ? "true" : "false") + "}";
}

class InstallationVerifierTest : public ::testing::Test {
 protected:
  RuntimeWorld w;
  std::shared_ptr<InstallationVerifier> joinSide = w.InstallationAdmission();

  base::Result<InstallationReservedPolicy> Reserve(const JSON& claims) {
    return joinSide->VerifyReservation(w.InstallationReservation(claims), w.Bounds());
  }
  std::shared_ptr<InstallationVerifier> Activate() {
    auto policy = ASSERT_VALUE(Reserve(w.InstallationReservationClaims()));
    return ASSERT_VALUE(joinSide->ActivateReservation(policy));
  }
  JSON Lease(std::uint64_t sequence, std::uint64_t revision, std::uint64_t iat,
             std::uint64_t bitrate = 2500) {
    JSON c = w.InstallationLeaseClaims(iat, 60, sequence);
    c.Set("policy_revision", std::to_string(revision)).Set("rights", Rights(bitrate, true, true));
    return c;
  }
};

TEST_F(InstallationVerifierTest, ReservationLeaseAndBinding) {
  auto policy = ASSERT_VALUE(Reserve(w.InstallationReservationClaims()));
  auto binding = ASSERT_VALUE(policy.Binding());
  EXPECT_EQ(binding.InstallationKeySHA256, w.installationKeySHA256);
  EXPECT_EQ(binding.StartNonce, w.startNonce);
  EXPECT_FALSE(binding.RequireObservedAdmission(w.admission));
  EXPECT_EQ(ASSERT_VALUE(policy.proof().remaining()), std::chrono::seconds(113));
  auto active = ASSERT_VALUE(joinSide->ActivateReservation(policy));
  auto lease =
      ASSERT_VALUE(active->Verify(w.InstallationLease(w.InstallationLeaseClaims()), w.Bounds()));
  EXPECT_EQ(ASSERT_VALUE(lease.MediaLimits()), (MediaLimits{true, 2500, true}));
  auto ref = ASSERT_VALUE(lease.ReleaseReference());
  EXPECT_EQ(ref.Sequence, 1u);
  EXPECT_EQ(ref.ControllerKeySHA256, base::crypto::Sha256(w.admission.ControllerKey));
  EXPECT_EQ(::testing::PrintToString(lease), "installation lease [redacted]");
  EXPECT_EQ(::testing::PrintToString(policy), "installation reservation [redacted]");
  EXPECT_EQ(::testing::PrintToString(binding), "installation runtime binding [redacted]");
  EXPECT_EQ(::testing::PrintToString(*active), "installation verifier [redacted]");
}

TEST_F(InstallationVerifierTest, LeaseChainRules) {
  auto active = Activate();
  const std::string first = w.InstallationLease(Lease(1, 2, kT0));
  struct Step {
    const char* name;
    std::string token;
    bool accepted;
  } steps[] = {
      {"first lease", first, true},
      {"the same lease again", first, true},
      {"same sequence, another document", w.InstallationLease(Lease(1, 2, kT0 + 1)), false},
      {"lower revision", w.InstallationLease(Lease(2, 1, kT0)), false},
      {"earlier iat", w.InstallationLease(Lease(2, 2, kT0 - 1)), false},
      {"same revision, other rights", w.InstallationLease(Lease(2, 2, kT0, 1000)), false},
      {"new revision, other rights", w.InstallationLease(Lease(2, 3, kT0, 1000)), true},
      {"same revision, same rights", w.InstallationLease(Lease(3, 3, kT0, 1000)), true},
      {"lower sequence", w.InstallationLease(Lease(2, 3, kT0 + 1, 1000)), false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = active->Verify(s.token, w.Bounds());
    EXPECT_EQ(r.has_value(), s.accepted) << testkit::ErrorOf(r);
    if (!s.accepted) {
      EXPECT_RESULT_ERROR(r, ErrProofRejected);
    } else if (r) {
      EXPECT_EQ(r->SHA256(), base::crypto::Sha256(base::AsBytes(s.token)));
    }
  }
}

TEST_F(InstallationVerifierTest, LeasesKeepTheCeilingAndTheReservationsBinding) {
  auto active = Activate();
  for (const char* member : {"start_nonce", "installation_key_sha256", "session_binding_sha256"}) {
    JSON c = w.InstallationLeaseClaims();
    c.SetString(member, base::EncodeBase64url(testing::Fill(0x33)));
    EXPECT_RESULT_ERROR(active->Verify(w.InstallationLease(c), w.Bounds()), ErrProofRejected)
        << member;
  }
  for (const auto& [member, value] :
       {std::pair{"lease_id", "\"11111111-2222-4333-8444-555555555555\""},
        std::pair{"generation", "2"}}) {
    JSON c = w.InstallationLeaseClaims();
    c.Set(member, value);
    EXPECT_RESULT_ERROR(active->Verify(w.InstallationLease(c), w.Bounds()), ErrProofRejected)
        << member;
  }
  EXPECT_RESULT_ERROR(
      active->Verify(w.InstallationLease(w.InstallationLeaseClaims(kT0, 61)), w.Bounds()),
      ErrProofRejected);
  EXPECT_TRUE(active->Verify(w.InstallationLease(w.InstallationLeaseClaims(kT0, 60)), w.Bounds()));
}

TEST_F(InstallationVerifierTest, ARenewalAfterThePredecessorRanOutEndsTheVerifier) {
  auto active = Activate();
  auto lease = ASSERT_VALUE(active->Verify(w.InstallationLease(Lease(1, 1, kT0)), w.Bounds()));
  w.clock->Advance(std::chrono::seconds(54));  // the lease had 53 s
  w.bounds.Set(60, 62);
  EXPECT_RESULT_ERROR(active->Verify(w.InstallationLease(Lease(2, 1, kT0 + 59)), w.Bounds()),
                      ErrLeaseEnded);
  EXPECT_TRUE(InstallationVerifierTestPeer::Terminal(*active));
  EXPECT_RESULT_ERROR(active->Verify(w.InstallationLease(Lease(3, 1, kT0 + 59)), w.Bounds()),
                      ErrProofRejected);
  EXPECT_ERROR(lease.RequireCurrent(), ErrLeaseEnded);
}

TEST_F(InstallationVerifierTest, PhasesAndRoles) {
  auto policy = ASSERT_VALUE(Reserve(w.InstallationReservationClaims()));
  EXPECT_RESULT_ERROR(
      joinSide->Verify(w.InstallationLease(w.InstallationLeaseClaims()), w.Bounds()),
      ErrProofRejected);
  EXPECT_RESULT_ERROR(w.InstallationAdmission()->ActivateReservation(policy), ErrProofRejected);
  auto active = ASSERT_VALUE(joinSide->ActivateReservation(policy));
  EXPECT_RESULT_ERROR(joinSide->ActivateReservation(policy), ErrProofRejected);
  EXPECT_RESULT_ERROR(active->VerifyReservation(policy.compact(), w.Bounds()), ErrProofRejected);
  EXPECT_RESULT_ERROR(joinSide->VerifyReservation(policy.compact(), w.Bounds()), ErrProofRejected);
}

TEST_F(InstallationVerifierTest, TheSameReservationKeepsItsFirstAnchor) {
  const std::string token = w.InstallationReservation(w.InstallationReservationClaims());
  auto first = ASSERT_VALUE(joinSide->VerifyReservation(token, w.Bounds()));
  w.clock->Advance(std::chrono::seconds(10));
  w.bounds.Set(15, 17);
  auto again = ASSERT_VALUE(joinSide->VerifyReservation(token, w.Bounds()));
  EXPECT_EQ(again.proof().anchor, first.proof().anchor);
  EXPECT_EQ(ASSERT_VALUE(again.proof().remaining()), std::chrono::seconds(103));
  EXPECT_RESULT_ERROR(
      joinSide->VerifyReservation(
          w.InstallationReservation(w.InstallationReservationClaims(kT0 + 1)), w.Bounds()),
      ErrProofRejected);
}

TEST_F(InstallationVerifierTest, AReservationThatRanOutMakesTheJoinSideTerminal) {
  const std::string token = w.InstallationReservation(w.InstallationReservationClaims());
  auto first = ASSERT_VALUE(joinSide->VerifyReservation(token, w.Bounds()));
  w.clock->Advance(std::chrono::seconds(113));
  w.bounds.Set(100, 102);  // the token itself is still valid at these bounds
  EXPECT_RESULT_ERROR(joinSide->VerifyReservation(token, w.Bounds()), ErrLeaseEnded);
  EXPECT_TRUE(InstallationVerifierTestPeer::Terminal(*joinSide));
  EXPECT_ERROR(first.RequireCurrent(), ErrLeaseEnded);
}

TEST_F(InstallationVerifierTest, ClaimRules) {
  const Digest zero{};
  struct Case {
    const char* name;
    std::function<void(JSON&)> edit;
  } cases[] = {
      {"sequence 1", [](JSON& c) { c.Set("sequence", "1"); }},
      {"nbf one second after iat", [](JSON& c) { c.Set("nbf", std::to_string(kT0 + 1)); }},
      {"121 s", [](JSON& c) { c.Set("exp", std::to_string(kT0 + 121)); }},
      {"19th member", [](JSON& c) { c.Set("user_epoch", "1"); }},
      {"17 members", [](JSON& c) { c.Remove("start_nonce"); }},
      {"rights null", [](JSON& c) { c.Set("rights", "null"); }},
      {"bitrate 0", [](JSON& c) { c.Set("rights", Rights(0, true, true)); }},
      {"principal kind account", [](JSON& c) { c.SetString("principal_kind", "account"); }},
      {"upper-case lease id",
       [](JSON& c) { c.SetString("lease_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"); }},
      {"lease id without a hyphen",
       [](JSON& c) { c.SetString("lease_id", "0f8fad5bd9cb-469f-a165-70867728950e0"); }},
      {"all-zero start nonce",
       [&](JSON& c) { c.SetString("start_nonce", base::EncodeBase64url(zero)); }},
      {"another target",
       [](JSON& c) { c.SetString("target_key_sha256", base::EncodeBase64url(testing::Fill(3))); }},
      {"padded value",
       [](JSON& c) {
         c.SetString("installation_key_sha256", base::EncodeBase64url(testing::Fill(0x11)) + "=");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeWorld fresh;
    JSON claims = fresh.InstallationReservationClaims();
    c.edit(claims);
    EXPECT_RESULT_ERROR(fresh.InstallationAdmission()->VerifyReservation(
                            fresh.InstallationReservation(claims), fresh.Bounds()),
                        ErrProofRejected);
  }
  // A reservation minted for another Join intent.
  RuntimeWorld other;
  other.admission.JoinIntent = testing::Fill(0x01);
  auto token = other.InstallationReservation(other.InstallationReservationClaims());
  EXPECT_RESULT_ERROR(joinSide->VerifyReservation(token, w.Bounds()), ErrProofRejected);
}

TEST_F(InstallationVerifierTest, ThirtyTwoByteValueEncoding) {
  const std::string good = base::EncodeBase64url(testing::Fill(0xFB));
  ASSERT_NE(good.find_first_of("-_"), std::string::npos);
  std::string standard = good;
  for (char& ch : standard) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{good, true},
               {good + "=", false},
               {standard, false},
               {good + "A", false},
               {good.substr(1), false},
               {good + "\n", false},
               {good.substr(0, 42) + "B", false}};
  for (const auto& c : cases) EXPECT_EQ(decodeDigest32(c.text).has_value(), c.ok) << c.text;
}

TEST_F(InstallationVerifierTest, TimeBoundsMustBeUsableAndHoldAtBothEnds) {
  struct Case {
    const char* name;
    std::function<void(testing::MovableBounds&)> set;
    std::uint64_t iat;
  } cases[] = {
      {"valid at U only", [](auto& b) { b.Set(5, 7); }, kT0 + 6},
      {"U before L", [](auto& b) { b.Set(7, 5); }, kT0},
      {"zero L",
       [](auto& b) { *b.cell = RegistryTimeBounds{{}, base::WallTime::FromUnixMillis(1)}; }, kT0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeWorld fresh;
    c.set(fresh.bounds);
    EXPECT_RESULT_ERROR(
        fresh.InstallationAdmission()->VerifyReservation(
            fresh.InstallationReservation(fresh.InstallationReservationClaims(c.iat)),
            fresh.Bounds()),
        ErrProofRejected);
  }
}

TEST_F(InstallationVerifierTest, AClockStepBackEndsBothVerifiersForGood) {
  auto policy = ASSERT_VALUE(Reserve(w.InstallationReservationClaims()));
  auto active = ASSERT_VALUE(joinSide->ActivateReservation(policy));
  w.clock->Set(w.clock->Peek() - 1);
  EXPECT_ERROR(policy.RequireCurrent(), ErrClockUnavailable);
  w.clock->Advance(std::chrono::seconds(5));
  EXPECT_RESULT_ERROR(active->Verify(w.InstallationLease(w.InstallationLeaseClaims()), w.Bounds()),
                      ErrClockUnavailable);
  EXPECT_RESULT_ERROR(policy.Binding(), ErrClockUnavailable);
}

TEST_F(InstallationVerifierTest, ConstrainNarrowsOnlyTheAgent) {
  JSON claims = w.InstallationReservationClaims();
  claims.Set("rights", Rights(900, false, false));
  auto policy = ASSERT_VALUE(Reserve(claims));
  EXPECT_RESULT_ERROR(policy.Constrain(true, "none"), ErrProofRejected);
  EXPECT_EQ(ASSERT_VALUE(policy.Constrain(true, "view")), std::tuple(false, std::string("view")));
  EXPECT_EQ(ASSERT_VALUE(policy.Constrain(false, "interactive")),
            std::tuple(false, std::string("interactive")));
  EXPECT_RESULT_ERROR(policy.Constrain(false, "none"), ErrProofRejected);
  EXPECT_RESULT_ERROR(policy.Constrain(true, "other"), ErrProofRejected);
}

TEST_F(InstallationVerifierTest, ObservedValuesMustBeNonZero) {
  for (int i = 0; i < 4; ++i) {
    AdmissionBinding a = w.admission;
    Digest* fields[] = {&a.ControllerKey, &a.TargetKey, &a.RegistryScope, &a.JoinIntent};
    fields[i]->fill(0);
    EXPECT_RESULT_ERROR(newInstallationAdmissionVerifier(w.policy, a, w.clock), ErrProofRejected);
  }
}

}  // namespace
}  // namespace cspcustomeraccess

namespace cspcustomeraccess {
namespace {

TEST(InstallationVerifierLifetimeTest, AVerifierIsFreedWithItsLastHolder) {
  testing::RuntimeWorld w;
  std::weak_ptr<InstallationVerifier> joinWeak, activeWeak;
  {
    auto joinSide = w.InstallationAdmission();
    joinWeak = joinSide;
    auto policy = ASSERT_VALUE(joinSide->VerifyReservation(
        w.InstallationReservation(w.InstallationReservationClaims()), w.Bounds()));
    ASSERT_TRUE(joinSide->VerifyReservation(policy.compact(), w.Bounds()));
    auto active = ASSERT_VALUE(joinSide->ActivateReservation(policy));
    activeWeak = active;
    const std::string lease = w.InstallationLease(w.InstallationLeaseClaims());
    ASSERT_TRUE(active->Verify(lease, w.Bounds()));
    ASSERT_TRUE(active->Verify(lease, w.Bounds()));
  }
  EXPECT_TRUE(joinWeak.expired());
  EXPECT_TRUE(activeWeak.expired());
}

}  // namespace
}  // namespace cspcustomeraccess
