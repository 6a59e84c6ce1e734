// For this package's tests: bindings, digests and times of the challenge tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "companion/cspendpointapi/challenge.h"
#include "testkit/error_assert.h"

namespace cspendpointapi {

class ChallengeRegistryTestPeer {
 public:
  // The challenges stored under the binding's channel key.
  static std::size_t Count(ChallengeRegistry& r, const Binding& b) {
    std::lock_guard lock(r.mu_);
    auto key = r.byKey_.find(ChallengeRegistry::keyOf(b));
    return key == r.byKey_.end() ? 0 : key->second.size();
  }
};

}  // namespace cspendpointapi

namespace cspendpointapi::testing_util {

inline constexpr std::int64_t kT = 1767323045000;
inline base::WallTime At(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }
inline base::WallTime T(std::int64_t seconds = 0) { return At(kT + seconds * 1000); }

inline Digest32 Fill32(std::uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

inline Binding ChannelBinding(std::uint8_t slot = 3, std::uint64_t generation = 4) {
  Binding b;
  b.AttachmentID.fill(1);
  b.GrantVersion = 2;
  b.EffectiveGrantHash.fill(0xA5);
  b.BootGeneration.fill(2);
  b.ChannelSlotID.fill(slot);
  b.ChannelGeneration = generation;
  return b;
}

inline const Digest32 kCatalogDigest = Fill32(0xC1);
inline const Digest32 kEpoch = Fill32(0xE1);
inline const Digest32 kReceiptKey = Fill32(0x51);
inline const Digest32 kOperation = Fill32(0x0D);
inline constexpr std::uint64_t kVersion = 7;

inline base::Error ok() { return {}; }

// Waits for `f`; a call still running after a minute is reported as hung and
// ends the program, since its thread cannot be joined.
template <typename T>
T Watchdog(std::future<T>& f, const char* what) {
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not complete within 60 s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return f.get();
}

}  // namespace cspendpointapi::testing_util
