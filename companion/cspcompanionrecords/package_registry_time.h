// The package's single view of Registry time: the authenticated time a bound
// Registry client has learned, as a lower and an upper bound, kept fresh by
// one renewal task; before a client is bound, a coarse time (the system wall
// clock read once, then carried forward on the continuous clock, so a later
// jump of the wall clock is not followed).
//
// States: unbound (coarse time, no renewal) -> bound (the client's bounds and
// a renewal task; a bind to the same endpoint replaces client and task) ->
// closed (stop: no time is handed out any more). The coarse time has its own
// one-way state: valid until the continuous clock fails or steps back, then
// invalid for the life of the object.
//
// The renewal task's first refresh comes 300 s after the bind, later ones
// 300 s after a success and 60 s after a failure; every refresh (renewal and
// prepareNow) is limited to 3 s. A timer on the timer service only wakes the
// task: the refresh, an exchange with the Registry, runs on the task.
//
// Readers never fail loudly: now, requestNow and coarseNow give the zero time
// when no time is available. Every time handed out is UTC.
//
// Concurrency: mu_ is a writer-preferring read-write lock. now, requestNow,
// prepareNow, acquired and presentationBounds read under the read lock and
// call the client's functions outside it; coarseNow, bind and stop take the
// write lock (coarseNow also while it reads the continuous clock). stop waits
// for every renewal task with no lock held.
//
//   auto time = std::make_shared<packageRegistryTime>();
//   trustStore = bootstrap.WithTimeBounds([time] { return time->requestNow(); },
//                                         [time] { return time->now(); });
//   time->bind(producerCtx, discoveryRegistryTime(client), endpointID);
//   ...
//   time->stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspregistryv2/authenticated_time.h"
#include "companion/cspregistryv2/discovery_client.h"
#include "mediaworker/continuous/clock.h"

namespace cspcompanionrecords {

inline const base::FixedError ErrRegistryTimeUnavailable{"Companion Registry time unavailable"};
inline const base::FixedError ErrRegistryTimeNotAcquired{"Companion Registry time not acquired"};
inline const base::FixedError ErrRegistryTimeOwnerClosed{"Companion Registry time owner closed"};
inline const base::FixedError ErrRegistryTimeRefreshUnavailable{
    "Companion Registry time refresh unavailable"};
inline const base::FixedError ErrRegistryTimeEndpointChanged{
    "Companion Registry time endpoint changed"};
// When an invitation ran out before the controller's Join: the product
// failure value itself (callers compare identity), under the name this
// header has always given it.
inline const base::Error& ErrInvitationExpired = ErrProductInvitationExpired;

inline constexpr base::Duration kRegistryTimeRenewal = std::chrono::seconds(300);
inline constexpr base::Duration kRegistryTimeRetry = std::chrono::seconds(60);
inline constexpr base::Duration kRegistryTimeRefreshLimit = std::chrono::seconds(3);

// The two functions of a Registry client that Registry time uses.
struct registryTimeClient {
  std::function<base::Result<cspregistryv2::registryTimeBounds>()> bounds;
  std::function<base::Error(const base::Context&)> refresh;
};

// The discovery client's RegistryTimeBounds and RefreshRegistryTime; the
// functions keep the client alive. A null client gives empty functions.
registryTimeClient discoveryRegistryTime(std::shared_ptr<cspregistryv2::DiscoveryClient> client);

// The clocks of a Registry time; each outlives the object and its tasks.
struct registryTimeClocks {
  // The system wall time, read once at the first coarse reading.
  base::WallClock* wall = &base::SystemWallClock();
  // Makes the coarse time's continuous clock on first use.
  std::function<base::Result<std::shared_ptr<continuous::Clock>>()> newContinuous =
      continuous::NewSystemClock;
  // The renewal timers and the 3 s refresh limits.
  base::ContinuousClock* timers = &base::SystemContinuousClock();
};

// Runs until `ctx` ends: waits `refreshEvery`, refreshes once within 3 s of
// `clock`, then waits `refreshEvery` after a success or `retryEvery` after a
// failure, and so on. The waits are timers of clock.Timers() that wake this
// task; the refresh runs here.
void renewRegistryTime(const base::Context& ctx,
                       const std::function<base::Error(const base::Context&)>& refresh,
                       base::Duration refreshEvery, base::Duration retryEvery,
                       base::ContinuousClock& clock);

class packageRegistryTime {
 public:
  explicit packageRegistryTime(registryTimeClocks clocks = {});
  // Stops and waits for the renewal tasks.
  ~packageRegistryTime();
  packageRegistryTime(const packageRegistryTime&) = delete;
  packageRegistryTime& operator=(const packageRegistryTime&) = delete;

  // The upper bound of Registry time; the coarse time before a bind; zero
  // when closed or when the client's bounds fail.
  base::WallTime now();
  // The lower bound; zero before a bind, when closed, on a failure, for a
  // zero lower bound or an upper bound before it.
  base::WallTime requestNow() const;
  // The coarse time (the upper bound once bound); zero when closed or once
  // the continuous clock failed or stepped back.
  base::WallTime coarseNow();

  // A current Registry time for an operation that needs a fresh one. Bound
  // and without a usable upper bound: one refresh within 3 s, then a second
  // read. Errors: ErrRegistryTimeUnavailable (no context, an ended context,
  // a bind meanwhile, no time); ErrRegistryTimeOwnerClosed;
  // ErrRegistryTimeRefreshUnavailable; the refresh's error.
  base::Result<base::WallTime> prepareNow(const base::Context& ctx);

  // Binds the client of the 32-byte Registry endpoint `endpointID` and
  // starts a renewal task that ends with `ctx`, a later bind or stop.
  // Errors: ErrRegistryTimeUnavailable (no or ended context, a client without
  // bounds, an identifier of another length, bounds failing or zero: the
  // client must already hold Registry time); ErrRegistryTimeOwnerClosed;
  // ErrRegistryTimeEndpointChanged (another endpoint than the first bound,
  // refused for the life of the object).
  base::Error bind(const base::Context& ctx, registryTimeClient client, base::ByteView endpointID);

  // Closes: every later reading is zero or an error. Waits for the renewal
  // tasks. Idempotent.
  void stop();

  // Both bounds of the bound client, in one read. Errors: the presentation's
  // rejection (csppresentation::ErrPresentation) when closed, unbound, the
  // read fails, a bound is zero or the upper lies before the lower.
  base::Result<cspregistryv2::registryTimeBounds> presentationBounds() const;

  // Bound and not closed (what the package's RegistryTime asks first).
  bool acquired() const;

 private:
  registryTimeClocks clocks_;
  mutable base::WriterPreferringMutex mu_;
  base::Bytes endpoint_;  // 32 bytes once bound
  std::function<base::Result<cspregistryv2::registryTimeBounds>()> bounds_;
  std::function<base::Error(const base::Context&)> refresh_;
  std::uint64_t generation_ = 0;
  base::CancelFunc cancel_;
  std::shared_ptr<base::WaitGroup> workers_ = std::make_shared<base::WaitGroup>();
  bool closed_ = false;
  std::shared_ptr<continuous::Clock> coarseClock_;
  base::WallTime coarseEpoch_;
  std::int64_t coarseAnchor_ = 0;
  std::int64_t coarseLast_ = 0;
  bool coarseStarted_ = false;
  bool coarseInvalid_ = false;
};

// The remaining time of an invitation expiring at `expiresAtMS` (Unix ms)
// at Registry time `at` read with `atErr`. Errors: ErrRegistryTimeUnavailable
// (an error passed in, a zero or pre-1970 time, an expiry at or above 2^63
// ms); ErrProductInvitationExpired when nothing remains.
base::Result<std::chrono::milliseconds> productInvitationRemaining(std::uint64_t expiresAtMS,
                                                                   base::WallTime at,
                                                                   const base::Error& atErr);

}  // namespace cspcompanionrecords
