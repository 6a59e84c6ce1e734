// Shared set-up of this package's tests: an account authority, a companion
// policy, the Join's admission facts, a manual continuous clock and registry
// time bounds a test can move. Included by tests only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/verifier.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"
#include "testkit/trust_factory_runtime.h"

namespace cspcustomeraccess::testing {

using JSON = testkit::TrustFactory::JSONObjectText;

// 2026-01-01T00:00:00Z: the issue time of minted documents.
inline constexpr std::uint64_t kT0 = 1767225600;
inline constexpr std::string_view kAccountIssuer = "https://account.example.test";
inline constexpr std::int64_t kSecondNS = 1000000000;

inline Digest Fill(std::uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

// Registry time bounds held in a cell the test moves.
struct MovableBounds {
  std::shared_ptr<base::Result<RegistryTimeBounds>> cell =
      std::make_shared<base::Result<RegistryTimeBounds>>();
  void SetMS(std::int64_t lowerMS, std::int64_t upperMS) {
    *cell = RegistryTimeBounds{base::WallTime::FromUnixMillis(lowerMS),
                               base::WallTime::FromUnixMillis(upperMS)};
  }
  // Seconds after kT0.
  void Set(std::int64_t lowerS, std::int64_t upperS) {
    SetMS((static_cast<std::int64_t>(kT0) + lowerS) * 1000,
          (static_cast<std::int64_t>(kT0) + upperS) * 1000);
  }
  TimeBounds Fn() const {
    return [cell = cell] { return *cell; };
  }
};

class RuntimeWorld {
 public:
  RuntimeWorld() { bounds.Set(5, 7); }

  testkit::TrustFactory trust;
  cspidentity::AccountAuthorityEntry authority =
      testkit::RuntimeAuthority(trust, kAccountIssuer, kT0);
  cspidentity::AccountVerificationPolicy policy = testkit::TrustFactory::CompanionPolicy(authority);
  AdmissionBinding admission{trust.PublicKey32("controller"), trust.PublicKey32("target"),
                             Fill(0x5A), Fill(0x6B)};
  Digest installationKeySHA256 = Fill(0x11);
  Digest startNonce = Fill(0x22);
  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(100 * kSecondNS);
  // L = kT0 + 5 s, U = kT0 + 7 s unless a test moves them.
  MovableBounds bounds;
  TimeBounds Bounds() const { return bounds.Fn(); }

  testkit::RuntimeDigests Digests() const {
    return {base::crypto::Sha256(admission.ControllerKey),
            base::crypto::Sha256(admission.TargetKey), admission.RegistryScope,
            TESTKIT_MUST(SessionBindingDigest(admission.JoinIntent, admission.ControllerKey,
                                              admission.TargetKey, admission.RegistryScope))};
  }
  testkit::InstallationRuntimeDigests InstallationDigests() const {
    return {installationKeySHA256,
            base::crypto::Sha256(admission.ControllerKey),
            base::crypto::Sha256(admission.TargetKey),
            admission.RegistryScope,
            TESTKIT_MUST(InstallationSessionBindingDigest(
                installationKeySHA256, admission.ControllerKey, admission.TargetKey,
                admission.RegistryScope, admission.JoinIntent, startNonce)),
            startNonce};
  }

  JSON ReservationClaims(std::uint64_t iat = kT0, std::uint64_t lifetime = 120) const {
    return testkit::RuntimeClaims(kAccountIssuer, kReservationAudience, iat, lifetime, 0,
                                  Digests());
  }
  JSON LeaseClaims(std::uint64_t iat = kT0, std::uint64_t lifetime = 60,
                   std::uint64_t sequence = 1) const {
    return testkit::RuntimeClaims(kAccountIssuer, kLeaseAudience, iat, lifetime, sequence,
                                  Digests());
  }
  JSON InstallationReservationClaims(std::uint64_t iat = kT0, std::uint64_t lifetime = 120) const {
    return testkit::InstallationRuntimeClaims(kAccountIssuer, kInstallationReservationAudience, iat,
                                              lifetime, 0, InstallationDigests());
  }
  JSON InstallationLeaseClaims(std::uint64_t iat = kT0, std::uint64_t lifetime = 60,
                               std::uint64_t sequence = 1) const {
    return testkit::InstallationRuntimeClaims(kAccountIssuer, kInstallationLeaseAudience, iat,
                                              lifetime, sequence, InstallationDigests());
  }
  std::string Sign(std::string_view typ, const JSON& claims) {
    return testkit::SignRuntimeDocument(trust, authority, typ, claims);
  }
  std::string Reservation(const JSON& c) { return Sign(kReservationType, c); }
  std::string Lease(const JSON& c) { return Sign(kLeaseType, c); }
  std::string InstallationReservation(const JSON& c) {
    return Sign(kInstallationReservationType, c);
  }
  std::string InstallationLease(const JSON& c) { return Sign(kInstallationLeaseType, c); }

  std::shared_ptr<Verifier> Admission() {
    return TESTKIT_MUST(newAdmissionVerifier(policy, admission, clock));
  }
  std::shared_ptr<InstallationVerifier> InstallationAdmission() {
    return TESTKIT_MUST(newInstallationAdmissionVerifier(policy, admission, clock));
  }
};

}  // namespace cspcustomeraccess::testing
