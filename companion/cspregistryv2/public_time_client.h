// The companion's source of authenticated registry time.
//
// A public time client stands on the packaged registry bootstrap trust and
// the anchor time that trust was verified at, nothing else. It asks the
// registry for its signed time (Refresh, a synchronisation of its registry
// client) and hands out the bounds of registry time and a short local
// projection, each only while the bootstrap authority is current at the
// times concerned.
//
//   auto time = NewPublicTimeClientFromBootstrap(timeBootstrap);
//   if (auto err = time->Refresh(ctx)) return err;   // a TimeReferenceError
//   auto [lower, upper] = *time->Bounds();
//
// Clocks. The registry client's wall clock is the anchor itself: kept as
// designed, the first time query checks the registry's certificates at the
// packaged anchor time, and later ones at the upper bound of the last
// reference (24-hour sample). Once the reference is older than 24 h every
// Refresh fails with kind "freshness"; the owner builds a new client.
//
// Safe for concurrent use; the reference is guarded by the registry client's
// locks and its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/time_bootstrap.h"
#include "companion/cspregistryv2/authenticated_time.h"
#include "companion/cspregistryv2/client.h"

namespace cspregistryv2 {

inline const base::FixedError ErrRegistryTimeUnavailable{"Registry time unavailable"};
inline const base::FixedError ErrTimeAuthorityUnavailable{"Registry time authority unavailable"};
inline const base::FixedError ErrTimeAuthorityChanged{"Registry time authority changed"};
inline const base::FixedError ErrTimeProjectionAuthority{
    "Registry time projection authority unavailable"};

inline constexpr std::chrono::seconds kProjectionWindow{30};

// The registry's time is at most `upper` at continuous instant `now`, and the
// projection may be used for `window` from then on.
struct localTimeProjection {
  base::WallTime upper;
  std::int64_t now = 0;
  std::chrono::nanoseconds window{0};
};

class PublicTimeClient {
 public:
  // A synchronisation of the registry client; its failure unchanged.
  base::Error Refresh(const base::Context& ctx);
  // The bounds of the held reference (600 s), each required current for the
  // authority; every failure ErrIntervalAuthority.
  base::Result<registryTimeBounds> Bounds() const;
  // Whether a reference is held (no freshness check).
  bool HasAuthenticatedReference() const;
  // The upper bound now and a window of min(30 s, what is left of the
  // reference's 600 s); the sample's failure unchanged;
  // ErrTimeProjectionAuthority when nothing is left or the authority is not
  // current at upper + window.
  base::Result<localTimeProjection> LocalProjection() const;

  // The TLS clock of its time queries (the zero time refuses the dial).
  base::WallTime timeQueryTLSNow() const;

  const std::shared_ptr<Client>& client() const { return client_; }
  const cspconnectioninfo::VerifiedRegistryBootstrapTrust& authority() const { return verified_; }

 private:
  PublicTimeClient() = default;
  friend base::Result<std::shared_ptr<PublicTimeClient>> newPublicTimeClient(
      cspconnectioninfo::VerifiedRegistryBootstrapTrust, base::WallTime,
      std::shared_ptr<continuous::Clock>);
  std::shared_ptr<Client> client_;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust verified_;
};

// Builds a public time client over `authority` verified at `anchor`, its
// lifetimes on `continuousClock` (null: the system clock, NewSystemClock).
// The authority must be current at the anchor (ErrTimeAuthorityUnavailable);
// the clock's and the dialer's failures unchanged; ErrClientConfiguration for
// a missing part. The new client holds no reference yet: Refresh first.
base::Result<std::shared_ptr<PublicTimeClient>> newPublicTimeClient(
    cspconnectioninfo::VerifiedRegistryBootstrapTrust authority, base::WallTime anchor,
    std::shared_ptr<continuous::Clock> continuousClock = nullptr);

// The same from a verified time bootstrap: its authority and anchor
// (TimeQueryAuthority, whose failure passes unchanged).
base::Result<std::shared_ptr<PublicTimeClient>> NewPublicTimeClientFromBootstrap(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap,
    std::shared_ptr<continuous::Clock> continuousClock = nullptr);

}  // namespace cspregistryv2
