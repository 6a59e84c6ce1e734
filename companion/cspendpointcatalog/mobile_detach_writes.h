// What the detach and return effects share (internal to the package): the
// stream internals they reach, their record puts, the commit-time rule and
// the scoped stream locks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/wall_time.h"
#include "companion/cspendpointcatalog/mobile_detach.h"

namespace cspendpointcatalog {

// Reaches the stream internals the effects need: its lock and the catalog
// event preparation.
class mobileDetachStreams {
 public:
  static std::mutex& Mutex(VaultStream& s) { return s.mu_; }
  static base::Result<mobileCatalogWriteSet> Prepare(const VaultStream& s, const vaultGraph& g,
                                                     std::string_view state,
                                                     std::string_view reason, base::WallTime now) {
    return s.prepareMobileCatalogEvent(g, state, reason, now);
  }
};

namespace internal {

// Whether an operation's context (null: none) is still live.
inline bool liveContext(const base::Context* ctx) { return ctx != nullptr && !ctx->Done(); }

// A record's millisecond time as a wall time.
inline base::WallTime atMS(std::uint64_t ms) {
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms));
}

inline constexpr auto kMobileCommitWithin = std::chrono::seconds(5);

inline base::Result<cspvault::Put> mobileRecordPut(const cspvault::RecordID& id,
                                                   std::string_view purpose, std::uint64_t schema,
                                                   const auto& record) {
  auto bytes = cspwire::Marshal(record);
  if (!bytes) return base::Fail(bytes.error());
  cspvault::Put put{id, cspvault::Purpose(purpose), schema, base::SecretBytes(*bytes)};
  base::Wipe(*bytes);
  return put;
}

// The commit time of the next state record write: now, or one past the
// previous write when the clock has not moved beyond it.
inline std::uint64_t nextMobileCommitTime(std::uint64_t previous, std::uint64_t nowMS) {
  return previous < nowMS ? nowMS : previous + 1;
}

// Unlocks the streams in reverse order on every way out.
class mobileStreamLocks {
 public:
  mobileStreamLocks() = default;
  mobileStreamLocks(const mobileStreamLocks&) = delete;
  mobileStreamLocks& operator=(const mobileStreamLocks&) = delete;
  void Lock(VaultStream& s) {
    std::mutex& mu = mobileDetachStreams::Mutex(s);
    mu.lock();
    held_.push_back(&mu);
  }
  ~mobileStreamLocks() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
  }

 private:
  std::vector<std::mutex*> held_;
};

inline bool liveInLifecycle(const vaultLifecycleRegistry& r, const AttachmentID& a) {
  return std::ranges::any_of(
      r.Entries, [&](const vaultLifecycleEntry& e) { return e.AttachmentID == a && !e.Retired; });
}

inline std::vector<attachsupervisor::MobileDetachFinalizationTarget> finalizationTargetsOf(
    const std::vector<MobileDetachTarget>& targets) {
  std::vector<attachsupervisor::MobileDetachFinalizationTarget> out;
  for (const MobileDetachTarget& t : targets)
    out.push_back({attachsupervisor::AttachmentID(t.AttachmentID),
                   attachsupervisor::BootGeneration(t.BootGeneration),
                   attachsupervisor::ChannelSlotID(t.ChannelSlotID), t.ChannelGeneration});
  return out;
}

}  // namespace internal
}  // namespace cspendpointcatalog
