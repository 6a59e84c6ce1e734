// directStageStatus: the writer of the Mobile host's short-lived status file
// "direct-status.json", kept beside its "direct-access.json", which says at
// which stage the direct run stopped, what is unavailable, or that the local
// guide is ready, so that the reader of the access file can show it without
// parsing error texts.
//
// The file holds one compact JSON object without a line end:
//   {"format":"telvora-direct-status-v1","stage":..,"category":..,"expires_at":..}
// "expires_at" is whole seconds since 1970, 120 s after the write. Only the
// stage and category pairs of kDirectStatusPairs are ever written.
//
// Rules:
//   - the access path must end in "direct-access.json"; its directory must be
//     a real directory (not a link), owner-only;
//   - a status file there that this writer did not put in place (identity:
//     st_dev and st_ino), or one replaced since, is never overwritten; the
//     replacement is race-free with renameat2: RENAME_NOREPLACE onto an
//     absent name, RENAME_EXCHANGE over our own file, and when the file that
//     came out is not ours it is exchanged back and nothing more happens;
//   - an unchanged pair is written again only once at least 60 s passed on
//     the wall clock (nanoseconds: 59.999999999 s is too early), or when the
//     clock now reads earlier than the last write;
//   - the staging directory ("direct-status-" + random) is removed on every
//     way out.
// Every refusal and failure is silent: the previous file (or its absence)
// stays, and the run it describes goes on.
//
// Open -> closed by close(), which stops all writing and removes the status
// file only while its identity is still ours. All calls take the writer's
// lock; any task may call.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/internal/platform/fd.h"

namespace producthost {

inline constexpr std::string_view kDirectAccessFileName = "direct-access.json";
inline constexpr std::string_view kDirectStatusFileName = "direct-status.json";
inline constexpr std::string_view kDirectStatusFormat = "telvora-direct-status-v1";

// True when (stage, category) is one of the pairs that may be written.
bool directStatusPairAllowed(std::string_view stage, std::string_view category);

class directStageStatus {
 public:
  // Wall time as Unix nanoseconds.
  using WallNanos = std::function<std::int64_t()>;

  // On the system's wall clock.
  directStageStatus();
  explicit directStageStatus(WallNanos wall);

  // Writes or refreshes the status file beside `accessPath` when allowed.
  void record(std::string_view accessPath, std::string_view stage, std::string_view category);
  // Stops all writing; removes the status file if it is still ours.
  void close(std::string_view accessPath);

 private:
  struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  void recordLocked(std::string_view accessPath, std::string_view stage, std::string_view category);

  std::mutex mu_;
  const WallNanos wall_;
  bool closed_ = false;
  std::optional<Identity> owned_;
  // Our file's descriptor, keeping its inode (and so its number) ours.
  platform::Fd ownedFile_;
  std::string lastStage_;
  std::string lastCategory_;
  std::int64_t lastWrite_ = 0;
};

// The stage to record with "failed" for a failed direct run, or "" for a
// failure that is not recorded: no error, a cancellation, an expired link
// application authorization, an invitation that expired before its Join, a
// closed unpaired invitation route, a finished prepared reconciliation (each
// anywhere in the chain), a deadline exceeded; a product connection stage
// error's own stage among the recorded ones; anything else "direct_run".
std::string directRunFailureStage(const base::Error& err);

}  // namespace producthost
