// The bootstrap offer: what the companion publishes so that a controller can
// start the handshake (handshake.h) for one session, one enrolled credential
// and one endpoint.
//
// Version 1 ends its admission at a wall-clock time ("expires_at_unix_ms").
// Version 2 ("relative session") carries, beside its JSON form, a lifetime
// limit on the continuous clock that decides admission, and the channel's own
// lifetime ("session_lifetime_ms"). Copies of an offer share that limit, so
// every copy stops admitting at the same moment; the limit has its own lock and
// may be consulted from any task. Nothing renews an offer: a new bootstrap
// attempt makes a new session, new credentials and a new offer.
//
// Every refusal answers one fixed error and no offer; errors of the clock and
// of the continuous limit are passed on unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspwire/json_writer.h"
#include "companion/e2ee/identifiers.h"

namespace e2ee {

inline constexpr std::string_view kOfferProfileV1 = "companion_e2ee_v1";
inline constexpr std::string_view kOfferSuiteV1 =
    "QS-COMPANION-E2EE-V1/OPAQUE-RISTRETTO255-SHA512/HKDF-SHA512/AES-256-GCM";
inline constexpr std::string_view kOfferProfileV2 = "companion_opaque_relative_session_v2";
inline constexpr std::string_view kOfferSuiteV2 =
    "QS-COMPANION-OPAQUE-RELATIVE-SESSION-V2/OPAQUE-RISTRETTO255-SHA512";
inline constexpr std::int64_t kMaxSessionLifetimeMS = 28800000;  // 8 hours
inline constexpr std::size_t kMaxProductReleaseSize = 8192;

inline const base::FixedError ErrBoundedOffer{"bounded offer required"};
inline const base::FixedError ErrOfferCategory{"invalid or duplicate offer category"};
inline const base::FixedError ErrRelativeLifetime{"bounded relative session lifetime required"};
inline const base::FixedError ErrRelativeAdmission{"local relative admission unavailable"};

// JSON members in the order of the fields (MarshalOffer).
struct Offer {
  std::int64_t Version = 0;                       // "version": 1 or 2
  std::string Profile;                            // "profile"
  std::string Suite;                              // "suite"
  std::string SessionID;                          // "session_id", 1..128 bytes
  std::string CredentialID;                       // "credential_id", base64url of 16..128 bytes
  std::uint64_t PasswordGeneration = 0;           // "password_generation", not 0
  std::uint64_t NativeSequenceBase = 0;           // "native_sequence_base", 0 here
  std::string ServerNonce;                        // "server_nonce", base64url of 32 bytes
  std::string CompanionKeyID;                     // "companion_key_id", = "endpoint_id"
  std::vector<std::string> CapabilityCategories;  // "capability_categories"
  std::string ProductRelease;                     // "product_release", left out when empty
  std::int64_t ExpiresAtUnixMS = 0;               // "expires_at_unix_ms"
  std::int64_t SessionLifetimeMS = 0;             // "session_lifetime_ms", left out when 0
  OfferBinding Binding;                           // its five members
  // Version 2 only: the admission lifetime, shared by copies.
  std::shared_ptr<cspcontinuous::Limit> admissionLimit;
};

// The offer's JSON in its declared member order (compact, the shared writer's
// escaping); the admission limit is not part of it.
std::string MarshalOffer(const Offer& offer);

// The same as one value of a writer's enclosing object or array.
void writeOffer(cspwire::JSONWriter& w, const Offer& offer);

// A version-1 offer admitting until `expiresAtUnixMS`. Errors:
// ErrBoundedOffer unless the binding is valid, the companion key ID equals its
// endpoint ID, session ID and companion key ID have 1..128 bytes, the
// credential ID 16..128, the password generation is not 0, the expiry is above
// 0 and a category is given; ErrOfferCategory at the first category that is
// not a capability category or repeats one. Draws the 32-byte server nonce
// from `random`.
base::Result<Offer> NewOffer(std::string_view sessionID, std::string_view companionKeyID,
                             base::ByteView credentialID, std::uint64_t passwordGeneration,
                             std::int64_t expiresAtUnixMS, const OfferBinding& binding,
                             const std::vector<std::string>& categories,
                             base::Random& random = base::SystemRandom());

// A version-2 offer: admitted for `admissionLifetime` on the continuous clock,
// with a channel lifetime of `sessionLifetime`; "expires_at_unix_ms" is the
// wall clock's now plus the admission lifetime. Errors: ErrRelativeLifetime
// unless the session lifetime is a whole number of milliseconds of 1 ms..8 h
// and the admission lifetime is above 0; the limit's error; NewOffer's.
base::Result<Offer> NewRelativeOfferForDuration(
    std::string_view sessionID, std::string_view companionKeyID, base::ByteView credentialID,
    std::uint64_t passwordGeneration, base::Duration admissionLifetime, const OfferBinding& binding,
    const std::vector<std::string>& categories, base::Duration sessionLifetime,
    base::Random& random = base::SystemRandom());

// The same on given clocks (the limit's and the wall clock).
base::Result<Offer> newRelativeOffer(std::string_view sessionID, std::string_view companionKeyID,
                                     base::ByteView credentialID, std::uint64_t passwordGeneration,
                                     base::Duration admissionLifetime, const OfferBinding& binding,
                                     const std::vector<std::string>& categories,
                                     base::Duration sessionLifetime, base::Random& random,
                                     std::shared_ptr<continuous::Clock> limitClock,
                                     base::WallClock& wallClock);

// Whether the offer still admits a handshake: a version-2 offer while its
// limit exists and has time left; any other while the wall clock reads before
// "expires_at_unix_ms".
bool serverAdmissionCurrent(const Offer& offer,
                            base::WallClock& wallClock = base::SystemWallClock());

// The admission time left of a version-2 offer with a limit, else 0 (also 0
// once the clock failed).
base::Duration RelativeAdmissionRemaining(const Offer& offer);

// A child of `parent` that ends when the admission limit runs out or the parent
// ends (the limit's Context and its errors). ErrRelativeAdmission for any
// offer that is not version 2 with a limit.
base::Result<base::CancelableContext> RelativeAdmissionContext(const Offer& offer,
                                                               const base::Context& parent);

}  // namespace e2ee
