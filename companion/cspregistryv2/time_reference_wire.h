// The payloads of the "time_reference" operation and the two checks the
// registry wire runs on a time request and its answer.
//
// A time request reads no clock: it always carries IssuedAtMS 1 and
// ExpiresAtMS 30001, and its RequestID is its RequestNonce. The answer's
// Result names the registry's time, which must be the body's IssuedAtMS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

struct ServiceRequest;
struct ServiceResponseBody;

inline constexpr std::string_view kTimeReferenceDomain =
    "QS Registry authenticated time reference v1";
inline constexpr std::uint64_t kTimeRequestIssuedAtMS = 1;
inline constexpr std::uint64_t kTimeRequestExpiresAtMS = 30001;

inline const base::FixedError ErrTimeRequestBinding{"Registry time request binding rejected"};
inline const base::FixedError ErrTimeResponseRequest{"Registry time response request rejected"};
inline const base::FixedError ErrTimeResponseBinding{"Registry time response binding rejected"};

struct TimeReferenceRequest {
  std::string Domain;                // kTimeReferenceDomain
  base::NullableBytes RequestNonce;  // 32 random bytes, not all zero

  static constexpr auto CborFields() {
    using cspwire::Field;
    using T = TimeReferenceRequest;
    return cspwire::CborRecord(Field<&T::Domain>(1), Field<&T::RequestNonce>(2));
  }
  friend bool operator==(const TimeReferenceRequest&, const TimeReferenceRequest&) = default;
};

struct TimeReferenceResult {
  std::string Domain;                // kTimeReferenceDomain
  base::NullableBytes RequestNonce;  // the request's
  std::uint64_t RegistryTimeMS = 0;  // the body's IssuedAtMS

  static constexpr auto CborFields() {
    using cspwire::Field;
    using T = TimeReferenceResult;
    return cspwire::CborRecord(Field<&T::Domain>(1), Field<&T::RequestNonce>(2),
                               Field<&T::RegistryTimeMS>(3));
  }
  friend bool operator==(const TimeReferenceResult&, const TimeReferenceResult&) = default;
};

// Operation "time_reference", the two constant times, no owner fields, a
// payload that is exactly a TimeReferenceRequest with the time label and a
// 32-byte nonce equal to the 32-byte RequestID (constant time). Every
// failure: ErrTimeRequestBinding.
base::Error validateTimeReferenceRequest(const ServiceRequest& request);

// ErrTimeResponseRequest when the request fails its check; then either
// "unavailable" with an empty Result, or "ok" with an exact
// TimeReferenceResult whose time is not 0 and equals the body's IssuedAtMS
// and whose nonce is the request's RequestID; else ErrTimeResponseBinding.
base::Error validateTimeReferenceResponse(const ServiceRequest& request,
                                          const ServiceResponseBody& body);

}  // namespace cspregistryv2
