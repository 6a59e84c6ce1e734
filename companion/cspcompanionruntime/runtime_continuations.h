// The runtime's store of bounded maintenance continuations, in the form it
// has while no product run registers one: it knows no join intent, so every
// reservation finds nothing (an ordinary join) and closing has nothing to
// retire.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"

namespace cspcompanionruntime {

// One continuation a join may continue; none exist yet.
struct maintenanceContinuation {};

// What a reservation found.
struct maintenanceContinuationReservation {
  std::shared_ptr<maintenanceContinuation> continuation;  // none for an unknown intent
  bool known = false;                                     // the store knows the intent
};

class maintenanceContinuationStore {
 public:
  // Looks the join intent up: unknown to this store, so no continuation,
  // not known and no error.
  base::Result<maintenanceContinuationReservation> reserve(base::ByteView joinIntent,
                                                           base::WallTime intentTime,
                                                           const cspidentity::Binding& controller) {
    (void)joinIntent;
    (void)intentTime;
    (void)controller;
    return maintenanceContinuationReservation{};
  }
  // Nothing to retire.
  void close() {}
};

}  // namespace cspcompanionruntime
