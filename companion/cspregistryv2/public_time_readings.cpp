// The public time client's refresh and readings (public_time_client.h): the
// authenticated bounds, the local projection and the time its TLS checks use.
#include <algorithm>
#include <chrono>

#include "companion/cspregistryv2/client_registry_time.h"
#include "companion/cspregistryv2/public_time_client.h"

namespace cspregistryv2 {

base::Error PublicTimeClient::Refresh(const base::Context& ctx) {
  if (!client_) return ErrRegistryTimeUnavailable;
  return client_->synchronizeRegistryTime(ctx);
}

bool PublicTimeClient::HasAuthenticatedReference() const {
  return client_ && client_->registryTimeReference() != nullptr;
}

base::Result<registryTimeBounds> PublicTimeClient::Bounds() const {
  if (!client_) return base::Fail(ErrRegistryTimeUnavailable);
  auto reference = client_->registryTimeReference();
  if (!reference) return base::Fail(ErrIntervalAuthority);
  auto bounds = reference->bounds();
  if (!bounds || verified_.RequireCurrentAt(bounds->lower) ||
      verified_.RequireCurrentAt(bounds->upper))
    return base::Fail(ErrIntervalAuthority);
  return *bounds;
}

base::Result<localTimeProjection> PublicTimeClient::LocalProjection() const {
  if (!client_) return base::Fail(ErrRegistryTimeUnavailable);
  auto reference = client_->registryTimeReference();
  if (!reference) return base::Fail(ErrTimeReferenceUnavailable);
  auto sample = reference->sampleBounds(kTimeBoundsMaxAge);
  if (!sample) return base::Fail(sample.error());
  const std::chrono::nanoseconds remaining =
      std::chrono::nanoseconds(kTimeBoundsMaxAge) -
      std::chrono::nanoseconds(sample->now - reference->received());
  const std::chrono::nanoseconds window =
      std::min(remaining, std::chrono::nanoseconds(kProjectionWindow));
  const base::WallTime upper = sample->wall().upper;
  if (window <= std::chrono::nanoseconds::zero()) return base::Fail(ErrTimeProjectionAuthority);
  // The authority must hold until the projection's last instant (rounded up).
  auto end = upper.Add(std::chrono::ceil<std::chrono::milliseconds>(window));
  if (!end || verified_.RequireCurrentAt(*end)) return base::Fail(ErrTimeProjectionAuthority);
  return localTimeProjection{upper, sample->now, window};
}

base::WallTime PublicTimeClient::timeQueryTLSNow() const {
  if (!client_) return {};
  base::WallTime t;
  if (auto reference = client_->registryTimeReference()) {
    auto sample = reference->sampleBounds(kTimeResyncMaxAge);
    if (!sample) return {};
    t = sample->wall().upper;
  } else {
    t = client_->deviceWallNow();
  }
  if (t.IsZero() || verified_.RequireCurrentAt(t)) return {};
  return t;
}

}  // namespace cspregistryv2
