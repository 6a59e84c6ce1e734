// A maintenance continuation store for tests of join authenticators: it
// knows the join intents a test names (as a product run's pending
// continuation would) and counts the reservations asked of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "companion/cspcompanionruntime/direct_join_authenticator.h"

namespace testkit {

inline const base::FixedError ErrFakeContinuationStore{
    "fake maintenance continuation store failed"};

class FakeMaintenanceContinuations {
 public:
  void Know(base::ByteView intent) {
    std::lock_guard lock(mu_);
    known_.emplace_back(intent.begin(), intent.end());
  }
  // The store's reservation, as the authenticator calls it.
  cspcompanionruntime::maintenanceContinuationReserve Reserve() {
    return [this](base::ByteView intent, base::WallTime, const cspidentity::Binding&)
               -> base::Result<cspsessionhosts::maintenanceContinuationReservation> {
      reservations.fetch_add(1);
      if (Fail) return base::Fail(ErrFakeContinuationStore);
      std::lock_guard lock(mu_);
      cspsessionhosts::maintenanceContinuationReservation r;
      for (const auto& k : known_) r.known = r.known || std::ranges::equal(k, intent);
      return r;
    };
  }

  std::atomic<bool> Fail{false};
  std::atomic<int> reservations{0};

 private:
  std::mutex mu_;
  std::vector<base::Bytes> known_;
};

}  // namespace testkit
