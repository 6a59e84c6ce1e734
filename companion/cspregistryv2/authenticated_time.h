// Authenticated registry time: what a client keeps of one signed
// "time_reference" answer.
//
// A reference turns the registry's signed time and the local round trip into
// a lower and an upper bound of the registry's time at any later moment. The
// bounds move with the continuous clock only, never with the device's wall
// clock: lower = registryAtReceipt + (now - received), upper = lower +
// uncertainty. A reference that has seen its clock fail or run backwards is
// invalid for good; a reference older than the maximum age a caller asks for
// gives no bounds to that caller but stays valid.
//
// Instants inside a reference are nanoseconds; the wall-time forms of the
// bounds round the lower bound down and the upper bound up to milliseconds,
// so the millisecond interval always contains the exact one.
//
// References are shared by handle among the clients that hold or adopted
// them; sampling takes the reference's own lock only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspregistryv2/wire.h"
#include "mediaworker/continuous/clock.h"

namespace cspregistryv2 {

inline const base::FixedError ErrTimeReferenceUnavailable{"Registry time reference unavailable"};
inline const base::FixedError ErrTimeReferenceExpired{"Registry time reference expired"};
inline const base::FixedError ErrTimeReferenceInvalid{
    "Registry time reference expired or continuous clock unavailable"};
inline const base::FixedError ErrTimeRequestUnavailable{"Registry time request unavailable"};
inline const base::FixedError ErrTimeRequestConsumed{"Registry time request already consumed"};
inline const base::FixedError ErrTimeContinuousClock{"Registry continuous clock unavailable"};
inline const base::FixedError ErrTimeReferenceFreshness{
    "Registry time reference freshness rejected"};
inline const base::FixedError ErrTimeReferenceSignature{
    "Registry time reference signature rejected"};
inline const base::FixedError ErrTimeReferenceBinding{"Registry time reference binding rejected"};

inline constexpr std::chrono::seconds kTimeBoundsMaxAge{600};
inline constexpr std::chrono::hours kTimeResyncMaxAge{24};
inline constexpr std::chrono::seconds kTimeRoundTripLimit{3};

// The registry's time as this client last authenticated it.
struct registryTimeBounds {
  base::WallTime lower;  // the earliest time the registry can have now
  base::WallTime upper;  // the latest
};

// One sample: the bounds, exactly in Unix nanoseconds and as wall times,
// and the continuous instant they hold at.
struct sampledTimeBounds {
  std::int64_t lowerNS = 0;
  std::int64_t upperNS = 0;
  std::int64_t now = 0;
  registryTimeBounds wall() const;
};

class authenticatedTime {
 public:
  // A valid reference taken at continuous instant `received`; the registry's
  // time then lies in [registryAtReceiptNS, registryAtReceiptNS + uncertainty].
  authenticatedTime(std::shared_ptr<continuous::Clock> source, std::int64_t received,
                    std::int64_t registryAtReceiptNS, std::int64_t uncertainty);
  authenticatedTime(const authenticatedTime&) = delete;
  authenticatedTime& operator=(const authenticatedTime&) = delete;

  // The bounds now, for a reference at most `maxAge` old (exactly maxAge is
  // accepted). ErrTimeReferenceUnavailable without a clock;
  // ErrTimeReferenceInvalid once the clock failed or read below the highest
  // reading seen (the reference stays invalid); ErrTimeReferenceExpired when
  // older (the reference stays valid).
  base::Result<sampledTimeBounds> sampleBounds(std::chrono::nanoseconds maxAge) const;
  // sampleBounds(600 s) as wall times.
  base::Result<registryTimeBounds> bounds() const;

  const std::shared_ptr<continuous::Clock>& source() const { return source_; }
  std::int64_t received() const { return received_; }
  std::int64_t registryAtReceiptNS() const { return registryAtReceiptNS_; }
  std::int64_t uncertainty() const { return uncertainty_; }

 private:
  const std::shared_ptr<continuous::Clock> source_;
  const std::int64_t received_;
  const std::int64_t registryAtReceiptNS_;
  const std::int64_t uncertainty_;
  mutable std::mutex mu_;
  mutable bool invalid_ = false;        // guarded by mu_
  mutable std::int64_t highWater_ = 0;  // guarded by mu_
};

// One sent time request, accepted at most once.
class timeReferenceAttempt {
 public:
  timeReferenceAttempt(ServiceRequest request, base::Bytes keyID, base::Bytes publicKey,
                       std::shared_ptr<continuous::Clock> source, std::int64_t sent)
      : request_(std::move(request)),
        keyID_(std::move(keyID)),
        public_(std::move(publicKey)),
        source_(std::move(source)),
        sent_(sent) {}

  // Verifies one answer and makes the reference (uncertainty: the whole
  // round trip from `sent` to now, at most 3 s). The first call uses the
  // attempt up, whatever its outcome (ErrTimeRequestConsumed afterwards).
  // Errors, in order: ErrTimeContinuousClock, ErrTimeReferenceFreshness,
  // ErrTimeReferenceSignature (every wire and signature check),
  // ErrTimeReferenceBinding (not "ok", or the result does not bind).
  base::Result<std::shared_ptr<const authenticatedTime>> accept(base::ByteView body,
                                                                base::ByteView signature);

 private:
  std::mutex mu_;
  bool consumed_ = false;
  const ServiceRequest request_;
  const base::Bytes keyID_;
  const base::Bytes public_;
  const std::shared_ptr<continuous::Clock> source_;
  const std::int64_t sent_;
};

// The checks of accept on their own, at continuous instant `now`.
base::Result<std::shared_ptr<const authenticatedTime>> verifyTimeReference(
    base::ByteView body, base::ByteView signature, const ServiceRequest& request,
    base::ByteView keyID, base::ByteView publicKey, std::shared_ptr<continuous::Clock> source,
    std::int64_t sent, std::int64_t now);

// The time request for `nonce` (32 bytes) to `audience`: the constant issue
// and expiry times, the nonce as RequestID.
base::Result<ServiceRequest> timeReferenceRequest(std::string_view audience, base::ByteView nonce);

}  // namespace cspregistryv2
