// The account clock and the account lock.
//
// accountClock gives every account check its time. Until the authenticated time
// source (the registry's time service) has ever answered, that is the device
// clock; from then on ("bound", never cleared) it is the upper bound of the
// source's authenticated interval, and when the source has no usable bounds the
// clock has no time at all (the zero time): it never falls back to the device
// clock again. A clock without a source stays on the device clock for good.
//
//   accountClock clock(source, [] { return base::SystemWallClock().Now(); });
//   if (base::Error err = clock.prepare(ctx)) return err;   // may Refresh once
//   base::WallTime t = clock.now();                          // zero: no time
//
// prepare queries the source only when the bounds are unusable, and at most one
// task queries at a time (the probe slot); the others wait for the slot or their
// context, then look again. The clock's own lock is innermost: it guards only
// `bound`, and the source is called without it.
//
// accountMutex is a lock whose waiters give up when their context ends
// (LockContext). It never stays held by a call that returned an error, and it
// keeps no record of its holder.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/accountsignin/errors.h"
#include "companion/accountsignin/http_transport.h"

namespace accountsignin {

struct accountTimeBounds {
  base::WallTime lower;
  base::WallTime upper;
};

// The authenticated time source.
class accountTimeSource {
 public:
  virtual ~accountTimeSource() = default;
  // The current authenticated interval.
  virtual base::Result<accountTimeBounds> Bounds() = 0;
  // Fetches a fresh authenticated time reference.
  virtual base::Error Refresh(const base::Context& ctx) = 0;
  // Whether the source holds an authenticated reference; a source that cannot
  // tell answers false.
  virtual bool HasAuthenticatedReference() { return false; }
};

// A mutual-exclusion lock whose waiters can give up.
class accountMutex {
 public:
  accountMutex() = default;
  accountMutex(const accountMutex&) = delete;
  accountMutex& operator=(const accountMutex&) = delete;

  // Waits as long as needed.
  void Lock();
  // Waits until the lock is taken or *ctx ends. A missing context:
  // ErrServiceUnavailable. An ended context: its error, the lock not held (also
  // when the lock was free, and when it was taken just as the context ended).
  base::Error LockContext(const base::Context* ctx);
  // Only the holder calls it.
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

// Holds an accountMutex for a scope.
class accountLockGuard {
 public:
  explicit accountLockGuard(accountMutex& mu) : mu_(mu) {}
  ~accountLockGuard() { mu_.Unlock(); }
  accountLockGuard(const accountLockGuard&) = delete;
  accountLockGuard& operator=(const accountLockGuard&) = delete;

 private:
  accountMutex& mu_;
};

using WallTimeFunc = std::function<base::WallTime()>;

class accountClock {
 public:
  // `source` may be null; `device` is the fallback clock while unbound.
  accountClock(std::shared_ptr<accountTimeSource> source, WallTimeFunc device);
  accountClock(const accountClock&) = delete;
  accountClock& operator=(const accountClock&) = delete;

  // The source's upper bound when its bounds are usable (both set, upper not
  // before lower), and true; otherwise (zero, false). A usable answer, or a
  // source that reports an authenticated reference, binds the clock.
  std::pair<base::WallTime, bool> sample();
  // sample's time; else the device time while unbound; else the zero time.
  base::WallTime now();
  // The source's authenticated interval when it is usable (as for sample);
  // otherwise, and without a source, ErrTimeUnavailable.
  base::Result<accountTimeBounds> bounds();
  // Makes the time usable for one operation: refreshes the source (measured
  // as "account.time_query") when the bounds are unusable. Errors: the
  // context's; ErrTimeUnavailable when the clock is bound and still has no
  // usable bounds. An unbound clock whose source cannot be reached succeeds.
  base::Error prepare(const base::Context& ctx);

  // Whether the clock has ever had authenticated time.
  bool bound() const;
  // Whether the clock has an authenticated time source at all.
  bool hasSource() const { return source_ != nullptr; }

 private:
  void setBound();

  const std::shared_ptr<accountTimeSource> source_;
  const WallTimeFunc device_;
  mutable std::mutex mu_;
  bool bound_ = false;  // guarded by mu_
  accountMutex probe_;  // held by the one task querying the source
};

// prepare measured as "account.clock_prepare"; without a clock, the context's
// error.
base::Error prepareAccountTime(accountClock* clock, const base::Context& ctx);

// A transport that sends only while the clock has time.
class accountTimeTransport : public HTTPTransport {
 public:
  accountTimeTransport(std::shared_ptr<HTTPTransport> base, WallTimeFunc now)
      : base_(std::move(base)), now_(std::move(now)) {}
  // ErrTimeUnavailable, sending nothing, when now() is zero; after sending,
  // ErrTimeUnavailable (the response dropped) when now() has become zero;
  // otherwise what the next transport returned.
  base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, HTTPRequest request) override;

 private:
  std::shared_ptr<HTTPTransport> base_;
  WallTimeFunc now_;
};

// The TLS settings of a client that sends through an account clock:
// certificates are checked at now() (at one second after the Unix epoch when
// it has no time, so every check fails), and the connection check fails with
// ErrTimeUnavailable when now() has no time, else runs `previous` (if any).
void applyAccountTLSTime(cspcarrier::TLSClientConfig& config, WallTimeFunc now);

}  // namespace accountsignin
