// Installation service grants: the twin of the account service grant for an
// installation without a signed-in user, identified by the SHA-256 of its
// Ed25519 public key, for one admission and one product release.
//
// A grant is an account document of type
// "telvora-installation-service-grant+jwt" (at most 8192 bytes, living at most
// 60 seconds) whose payload has exactly 19 members, none null. It exists only
// under a manufacturer registry bootstrap. Unlike the account grant, its
// expiry is checked against the binding's proof and release-authority expiries
// and the bootstrap's maximum statement expiry on every RequireAdmissionAt.
//
// Every refusal is cspidentity::ErrAccountAuthority, with an empty grant.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/grant_bootstrap.h"
#include "companion/cspidentity/account_authority.h"
#include "companion/cspidentity/account_document.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kInstallationServiceGrantType =
    "telvora-installation-service-grant+jwt";
inline constexpr std::size_t kMaxInstallationGrantBytes = 8192;

struct InstallationServiceAdmissionBinding {
  std::array<std::uint8_t, 32> InstallationKeySHA256{};
  std::array<std::uint8_t, 32> EndpointPublicKey{};
  std::array<std::uint8_t, 32> AdmissionProofSHA256{};
  std::array<std::uint8_t, 32> ProductReleaseSHA256{};
  std::string ProductRole;
  std::string Operation;
  std::uint64_t AdmissionProofExpiresAtMS = 0;
  std::uint64_t ProductReleaseAuthorityExpiresAtMS = 0;

  // Nothing when the installation and release digests are not all zero, the
  // endpoint key, proof digest, role and operation form a valid account
  // admission binding, and both expiries lie in 1 to 2^63 - 1.
  // ErrAccountAuthority otherwise.
  base::Error Validate() const;

  friend bool operator==(const InstallationServiceAdmissionBinding&,
                         const InstallationServiceAdmissionBinding&) = default;
};

class VerifiedInstallationServiceGrant {
 public:
  VerifiedInstallationServiceGrant() = default;

  // Nothing when now is set and not before 1970; `binding` is valid and equal
  // to the verified one in all eight fields; the grant's expiry is not 0 and
  // at most each binding expiry and the bootstrap's maximum statement expiry;
  // now is before both binding expiries; and the document and the bootstrap
  // are current at now. ErrAccountAuthority otherwise.
  base::Error RequireAdmissionAt(const InstallationServiceAdmissionBinding& binding,
                                 base::WallTime now) const;

  const std::string& RequestID() const { return requestID_; }
  std::uint64_t ExpiresAtMS() const { return expiresAtMS_; }
  const std::array<std::uint8_t, 32>& InstallationKeySHA256() const {
    return binding_.InstallationKeySHA256;
  }
  const std::string& Compact() const { return document_.Compact(); }

  // Always "Telvora installation service grant [redacted]".
  std::string String() const;

 private:
  friend base::Result<VerifiedInstallationServiceGrant> VerifyInstallationServiceGrantAt(
      const cspidentity::AccountVerificationPolicy&, std::string_view, GrantBootstrapRef,
      const InstallationServiceAdmissionBinding&, base::WallTime);

  cspidentity::VerifiedAccountDocument document_;
  GrantBootstrapRef bootstrap_;
  InstallationServiceAdmissionBinding binding_;
  std::string requestID_;
  std::uint64_t expiresAtMS_ = 0;
};

void PrintTo(const VerifiedInstallationServiceGrant& grant, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const VerifiedInstallationServiceGrant& grant);

// Verifies `compact` at `now` against the sealed registry bootstrap trust of
// the caller's role, which must be a manufacturer bootstrap, and `binding`: an
// account-delegated bootstrap is refused at once, an invalid binding before any
// signature. ErrAccountAuthority.
base::Result<VerifiedInstallationServiceGrant> VerifyInstallationServiceGrantAt(
    const cspidentity::AccountVerificationPolicy& policy, std::string_view compact,
    const VerifiedRegistryBootstrapTrust& bootstrap,
    const InstallationServiceAdmissionBinding& binding, base::WallTime now);

// The payload has exactly the 19 member names, none null (bound 8192).
base::Error installationServiceGrantFields(base::ByteView payload);

}  // namespace cspconnectioninfo
