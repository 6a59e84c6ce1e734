// The target commit rules over either kind of reservation. Package-internal:
// included by this package's sources and tests.
#pragma once

#include <functional>
#include <string>
#include <tuple>

#include "companion/cspcustomeraccess/target_commit.h"

namespace cspcustomeraccess {

// What the target commit needs of a reservation.
struct commitReservation {
  Digest reservationDigest{};
  Digest sessionBinding{};
  Digest targetKeySHA256{};
  bool agentRight = false;
  std::uint64_t expiresAt = 0;
  std::function<base::Error()> requireCurrent;
  std::function<base::Result<std::tuple<bool, std::string>>(bool, std::string_view)> constrain;
  // The installation form checks currency again around each step and returns
  // the currency check's own error where the registered form refuses.
  bool installation = false;
};

base::Result<std::tuple<std::string, base::Bytes>> buildTargetCommit(
    const commitReservation& r, bool agent, std::string_view media, const TimeBounds& bounds,
    base::Duration backdate, const Digest& nativeBinding);

base::Result<TargetCommitPayload> verifyTargetCommit(const commitReservation& r,
                                                     std::string_view envelope,
                                                     const TimeBounds& bounds);

}  // namespace cspcustomeraccess
