// The consent request and application endpoint label of this companion, as
// the product run, the direct LAN host and the curl agent host put them
// before the local person, and the expiry rule of a failed classification.
//
//   auto completed = productConsentForCompanion(run.Consent, identity.Binding);
//   // completed->EndpointID == "companion:000123456"
//
// Stateless and safe on any task.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspsupervisor/consent_records.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrProductConsentTargetUnavailable{
    "portable Companion product consent target unavailable"};
inline const base::FixedError ErrProductConsentTargetRejected{
    "portable Companion product consent target rejected"};
inline const base::FixedError ErrProductConsentGrantRejected{
    "portable Companion product consent grant rejected"};

// The product consent request for this companion and the application
// endpoint ID it names.
struct ProductCompanionConsent {
  cspsupervisor::ConsentRequest Consent;
  std::string EndpointID;
};

// "companion:" and the binding's public ID as nine decimal digits.
std::string productCompanionEndpointLabel(const cspidentity::Binding& companion);
// SHA-256 over "QS Companion Application endpoint v1", one zero byte and
// the endpoint label.
std::array<std::uint8_t, 32> productCompanionEndpointIdentity(std::string_view label);

// `base` completed for the companion of `companion`: a deep copy whose
// endpoint identity, companion identity (the binding's fingerprint), public
// ID, name (the display name) and realm come from the binding. Errors:
// ErrProductConsentTargetUnavailable (a binding that does not validate or is
// not a "companion"); ErrProductConsentTargetRejected (any of those five
// fields of `base` already set to something else: all-zero identities,
// public ID 0 and empty name and realm count as unset);
// ErrProductConsentGrantRejected (the canonical grant yields no digest).
base::Result<ProductCompanionConsent> productConsentForCompanion(
    const cspsupervisor::ConsentRequest& base, const cspidentity::Binding& companion);

// A classification failure seen at `at` (read with `atErr`) of an
// invitation expiring at `expiresAtMS`: the remaining-time error when the
// remainder cannot be computed, ErrProductInvitationExpired when at most 1 s
// is left, else `failure` unchanged.
base::Error productInvitationClassifyFailure(std::uint64_t expiresAtMS, base::WallTime at,
                                             const base::Error& atErr, const base::Error& failure);

}  // namespace cspcompanionrecords
