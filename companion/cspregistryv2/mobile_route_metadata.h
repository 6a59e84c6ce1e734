// The Mobile admission metadata of a phone target's route: the admission
// proposal under which the phone was admitted and the phone's release
// statement, whose SHA-256 the proposal binds.
//
// Two checks stand on it (TargetRoute::validateMobileMetadata runs both):
//   - the shape: a phone target and both byte fields of 1 to 8192 bytes
//     (ErrMobileRouteMetadata);
//   - the binding: the proposal parses, and its relay endpoint (byte for
//     byte in deterministic encoding), target, channel, expected revision,
//     release digest and, when one is expected, registry audience agree with
//     the route (ErrMobileRouteMetadataBinding).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::size_t kMaxMobileRouteProposalBytes = 8192;
inline constexpr std::size_t kMaxMobileRouteReleaseBytes = 8192;

inline const base::FixedError ErrMobileRouteMetadata{"Mobile route metadata rejected"};
inline const base::FixedError ErrMobileRouteMetadataBinding{
    "Mobile route metadata binding rejected"};

struct MobileRouteMetadata {
  base::NullableBytes Proposal;             // the encoded admission proposal, 1 to 8192 bytes
  base::NullableBytes TargetMobileRelease;  // the phone's release statement, 1 to 8192 bytes

  static constexpr auto CborFields() {
    using cspwire::Field;
    using M = MobileRouteMetadata;
    return cspwire::CborRecord(Field<&M::Proposal>(1), Field<&M::TargetMobileRelease>(2));
  }
  friend bool operator==(const MobileRouteMetadata&, const MobileRouteMetadata&) = default;
};

struct TargetRoute;

// The binding check of a route that carries metadata whose shape passed:
// nothing when the proposal binds the route as described above (with
// `expectedAudience` compared only when not empty); otherwise
// ErrMobileRouteMetadataBinding, also for a parse or encoder failure (and
// for a route without metadata).
base::Error mobileRouteMetadataBinding(const TargetRoute& route, std::string_view expectedAudience);

// The largest route a Mobile route answer may carry.
inline constexpr std::size_t kMaxMobileRouteResultBytes = 25762;

// The result check of an "ok" answer to "mobile_target_route_publish" or
// "mobile_target_route_lookup": 1 to 25762 bytes decoding exactly into a
// route that passes Validate and its Mobile metadata check for `audience`.
bool validMobileRouteResult(base::ByteView result, std::string_view audience);

}  // namespace cspregistryv2
