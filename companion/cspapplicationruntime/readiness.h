// EndpointReadiness: answers the endpoint catalog whether a channel's direct
// companion route is ready for a phone detach, and acquires the finalization
// of endpoint confirmations. It holds no state of its own; the supervisor
// locks. A finalization lease whose grant changed is released before the
// error, so neither operation ever keeps a lease it does not return.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspendpointcatalog/catalog.h"

namespace cspapplicationruntime {

inline const base::FixedError ErrReadinessBindingRejected{"endpoint readiness binding rejected"};
inline const base::FixedError ErrFinalizationBindingRejected{
    "endpoint finalization binding rejected"};
inline const base::FixedError ErrFinalizationGrantChanged{"endpoint finalization grant changed"};

// The endpoint API's binding of a channel.
struct EndpointChannelBinding {
  std::array<std::uint8_t, 32> AttachmentID{};
  std::uint64_t GrantVersion = 0;
  std::array<std::uint8_t, 32> EffectiveGrantHash{};
  std::array<std::uint8_t, 16> BootGeneration{};
  std::array<std::uint8_t, 32> ChannelSlotID{};
  std::uint64_t ChannelGeneration = 0;
};

// A held finalization of a channel binding; Release gives it back (the first
// call only).
class FinalizationLease {
 public:
  virtual ~FinalizationLease() = default;
  virtual void Release() = 0;
  virtual std::uint64_t GrantVersion() const = 0;
  virtual std::array<std::uint8_t, 32> EffectiveGrantHash() const = 0;
};

// What readiness asks of the companion supervisor.
class DirectCompanionSupervisor {
 public:
  virtual ~DirectCompanionSupervisor() = default;
  // True when the attachment has no operation with unknown outcome.
  virtual base::Result<bool> DirectCompanionReadiness(const EndpointChannelBinding& binding) = 0;
  virtual base::Result<std::shared_ptr<FinalizationLease>> AcquireDirectCompanionFinalization(
      const EndpointChannelBinding& binding, base::WallTime now) = 0;
};

class EndpointReadiness {
 public:
  EndpointReadiness(std::shared_ptr<DirectCompanionSupervisor> supervisor,
                    bool mobileProductAvailable)
      : supervisor_(std::move(supervisor)), mobileProductAvailable_(mobileProductAvailable) {}

  // ErrReadinessBindingRejected without supervisor, for an ended context or
  // a snapshot of another attachment or boot; false without the phone
  // product; otherwise the supervisor's answer unchanged.
  base::Result<bool> MobileDetachReadiness(const base::Context& ctx,
                                           const EndpointChannelBinding& binding,
                                           const cspendpointcatalog::Snapshot& snapshot) const;
  // ErrFinalizationBindingRejected as above and for a zero time; the
  // supervisor's error unchanged; ErrFinalizationGrantChanged (the lease
  // released) when the lease carries another grant version or hash.
  base::Result<std::shared_ptr<FinalizationLease>> AcquireConfirmationFinalization(
      const base::Context& ctx, const EndpointChannelBinding& binding,
      const cspendpointcatalog::Snapshot& snapshot, base::WallTime now) const;

 private:
  std::shared_ptr<DirectCompanionSupervisor> supervisor_;
  bool mobileProductAvailable_ = false;
};

}  // namespace cspapplicationruntime

namespace attachsupervisor {
class CompanionSupervisor;
}

namespace cspapplicationruntime {

// The companion supervisor as readiness sees it; a supervisor that is gone
// refuses as its readiness and finalization are refused when unavailable.
std::shared_ptr<DirectCompanionSupervisor> SupervisorReadiness(
    std::weak_ptr<attachsupervisor::CompanionSupervisor> supervisor);

}  // namespace cspapplicationruntime
