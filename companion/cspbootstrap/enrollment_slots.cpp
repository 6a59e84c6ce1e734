#include "companion/cspbootstrap/enrollment_slots.h"

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>

#include "base/sync.h"

namespace cspbootstrap {
namespace {

// A counting semaphore whose waiters wait on their contexts: a freed slot is
// handed to the longest waiter, whose signal is then raised.
class Slots {
 public:
  base::Error Acquire(const base::Context& ctx) {
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mu_);
      if (free_ > 0 && waiters_.empty()) {
        --free_;
        return base::Error();
      }
      waiters_.push_back(waiter);
    }
    base::Error err = waiter->granted.Wait(ctx);
    if (!err) return base::Error();
    std::lock_guard lock(mu_);
    if (waiter->owns) {  // granted while the context ended: pass it on
      releaseLocked();
      return err;
    }
    waiters_.remove(waiter);
    return err;
  }
  void Release() {
    std::lock_guard lock(mu_);
    releaseLocked();
  }

  std::mutex countersMu;
  EnrollmentCounters counters;

 private:
  struct Waiter {
    base::Signal granted;
    bool owns = false;
  };
  void releaseLocked() {
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->owns = true;
    next->granted.Notify();
  }

  std::mutex mu_;
  int free_ = kEnrollmentSlots;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

Slots& slots() {
  static Slots* s = new Slots();
  return *s;
}

}  // namespace

base::Result<e2ee::Credentials> EnrollWithSlot(const base::Context& ctx,
                                               const e2ee::Identities& ids,
                                               base::ByteView password) {
  Slots& s = slots();
  if (base::Error err = s.Acquire(ctx)) return base::Fail(err);
  // A bootstrap whose peer left while it waited starts no derivation.
  if (base::Error err = ctx.Err()) {
    s.Release();
    return base::Fail(err);
  }
  {
    std::lock_guard lock(s.countersMu);
    ++s.counters.started;
    ++s.counters.running;
    s.counters.mostRunning = std::max(s.counters.mostRunning, s.counters.running);
  }
  auto credentials = e2ee::Enroll(password, ids.credentialID, base::AsBytes(ids.clientIdentity),
                                  base::AsBytes(ids.companionIdentity));
  {
    std::lock_guard lock(s.countersMu);
    --s.counters.running;
  }
  s.Release();
  return credentials;
}

EnrollmentCounters Enrollments() {
  Slots& s = slots();
  std::lock_guard lock(s.countersMu);
  return s.counters;
}

}  // namespace cspbootstrap
