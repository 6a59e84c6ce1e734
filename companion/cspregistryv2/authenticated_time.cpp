#include "companion/cspregistryv2/authenticated_time.h"

#include <limits>

#include "base/ct.h"
#include "companion/cspregistryv2/time_reference_wire.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {
namespace {

constexpr std::int64_t kNanosPerMilli = 1000000;
constexpr std::int64_t kMaxNS = std::numeric_limits<std::int64_t>::max();

// Milliseconds, rounded up; the instant is not negative.
base::WallTime ceilToMillis(std::int64_t ns) {
  std::int64_t ms = ns / kNanosPerMilli + (ns % kNanosPerMilli != 0 ? 1 : 0);
  return base::WallTime::FromUnixMillis(ms);
}

}  // namespace

registryTimeBounds sampledTimeBounds::wall() const {
  return {base::WallTime::FromUnixNanosFloor(lowerNS), ceilToMillis(upperNS)};
}

authenticatedTime::authenticatedTime(std::shared_ptr<continuous::Clock> source,
                                     std::int64_t received, std::int64_t registryAtReceiptNS,
                                     std::int64_t uncertainty)
    : source_(std::move(source)),
      received_(received),
      registryAtReceiptNS_(registryAtReceiptNS),
      uncertainty_(uncertainty),
      highWater_(received) {}

base::Result<sampledTimeBounds> authenticatedTime::sampleBounds(
    std::chrono::nanoseconds maxAge) const {
  if (!source_) return base::Fail(ErrTimeReferenceUnavailable);
  std::lock_guard lock(mu_);
  auto now = source_->Now();
  if (invalid_ || !now || *now < highWater_ || *now < received_) {
    invalid_ = true;
    return base::Fail(ErrTimeReferenceInvalid);
  }
  highWater_ = *now;
  std::int64_t elapsed = *now - received_;
  if (elapsed > maxAge.count()) return base::Fail(ErrTimeReferenceExpired);
  // Both sums stay far below the range for any real registry time; a
  // reference that would overflow has no bounds.
  if (elapsed > kMaxNS - registryAtReceiptNS_ ||
      uncertainty_ > kMaxNS - (registryAtReceiptNS_ + elapsed))
    return base::Fail(ErrTimeReferenceExpired);
  sampledTimeBounds out;
  out.lowerNS = registryAtReceiptNS_ + elapsed;
  out.upperNS = out.lowerNS + uncertainty_;
  out.now = *now;
  return out;
}

base::Result<registryTimeBounds> authenticatedTime::bounds() const {
  auto sample = sampleBounds(kTimeBoundsMaxAge);
  if (!sample) return base::Fail(sample.error());
  return sample->wall();
}

base::Result<ServiceRequest> timeReferenceRequest(std::string_view audience, base::ByteView nonce) {
  auto payload = cspwire::Marshal(
      TimeReferenceRequest{std::string(kTimeReferenceDomain), base::NullableBytes(nonce)});
  if (!payload) return base::Fail(ErrTimeRequestUnavailable);
  ServiceRequest request;
  request.Domain = std::string(kRequestDomain);
  request.Version = kWireVersion;
  request.Operation = std::string(kOpTimeReference);
  request.Audience = std::string(audience);
  request.RequestID = base::NullableBytes(nonce);
  request.Payload = base::NullableBytes(base::ByteView(*payload));
  request.IssuedAtMS = kTimeRequestIssuedAtMS;
  request.ExpiresAtMS = kTimeRequestExpiresAtMS;
  return request;
}

base::Result<std::shared_ptr<const authenticatedTime>> verifyTimeReference(
    base::ByteView body, base::ByteView signature, const ServiceRequest& request,
    base::ByteView keyID, base::ByteView publicKey, std::shared_ptr<continuous::Clock> source,
    std::int64_t sent, std::int64_t now) {
  const base::ByteView id = request.RequestID.view();
  if (request.Operation != kOpTimeReference || !source || sent < 0 || now < sent ||
      now - sent > std::chrono::nanoseconds(kTimeRoundTripLimit).count() || id.size() != 32 ||
      base::crypto::IsAllZero(id) || publicKey.size() != 32)
    return base::Fail(ErrTimeReferenceFreshness);

  auto verified =
      verifyResponseWithRequest(body, signature, keyID, request, publicKey, EncodeRequest);
  if (!verified) return base::Fail(ErrTimeReferenceSignature);

  TimeReferenceResult result;
  if (verified->Status != kStatusOK || cspwire::UnmarshalExact(verified->Result.view(), result) ||
      result.Domain != kTimeReferenceDomain || result.RegistryTimeMS != verified->IssuedAtMS ||
      result.RegistryTimeMS == 0 || result.RegistryTimeMS > kMaxUnixMS ||
      result.RequestNonce.view().size() != 32 ||
      !base::crypto::ConstantTimeEqual(result.RequestNonce.view(), id))
    return base::Fail(ErrTimeReferenceBinding);
  // References count in nanoseconds: a registry time past 2262 cannot be
  // held and is refused like any other time that does not bind.
  if (result.RegistryTimeMS > static_cast<std::uint64_t>(kMaxNS / kNanosPerMilli))
    return base::Fail(ErrTimeReferenceBinding);

  const auto atReceipt = static_cast<std::int64_t>(result.RegistryTimeMS) * kNanosPerMilli;
  // RegistryTimeMS names the millisecond the registry answered in: its time
  // at receipt may lie up to a millisecond past it besides the round trip.
  return std::shared_ptr<const authenticatedTime>(std::make_shared<authenticatedTime>(
      std::move(source), now, atReceipt, (now - sent) + (kNanosPerMilli - 1)));
}

base::Result<std::shared_ptr<const authenticatedTime>> timeReferenceAttempt::accept(
    base::ByteView body, base::ByteView signature) {
  std::lock_guard lock(mu_);
  if (consumed_) return base::Fail(ErrTimeRequestConsumed);
  consumed_ = true;
  if (!source_) return base::Fail(ErrTimeContinuousClock);
  auto now = source_->Now();
  if (!now) return base::Fail(ErrTimeContinuousClock);
  return verifyTimeReference(body, signature, request_, keyID_, public_, source_, sent_, *now);
}

}  // namespace cspregistryv2
