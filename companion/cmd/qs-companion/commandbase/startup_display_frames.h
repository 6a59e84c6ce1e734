// The start-up display's two frames, one JSON object per line, each at most
// 512 bytes with its line feed:
//   state (companion to renderer), members in this order:
//     {"format":"telvora-local-startup-display-v1",
//      "snapshot":{"id":N,"phase":N,"visible":BOOL},"language":"de"|"en"}
//   stop (renderer to companion), exactly the members "format" (the same
//   value) and "stop" (the attempt's number, not 0).
// Every refused frame, written or read, is ErrStartupDisplayFrame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "companion/cmd/qs-companion/commandbase/startup_progress.h"

namespace commandbase {

inline constexpr std::string_view kStartupDisplayFormat = "telvora-local-startup-display-v1";
inline constexpr std::size_t kStartupDisplayFrameLimit = 512;  // line feed included

inline const base::FixedError ErrStartupDisplayFrame{"invalid local startup display frame"};

// Writes one state frame and its line feed in one write. Refused: an invalid
// snapshot, a language other than "de" or "en", a frame over the limit. A
// short write is base::ErrShortWrite; the writer's error is passed on.
base::Error WriteDisplayState(base::Writer& w, const Snapshot& snapshot, std::string_view language);

// A buffered reader of frame lines with a buffer of exactly the frame limit,
// so no line longer than a frame is ever held.
class StopFrameReader {
 public:
  explicit StopFrameReader(base::Reader& r) : r_(r) {}
  StopFrameReader(const StopFrameReader&) = delete;
  StopFrameReader& operator=(const StopFrameReader&) = delete;

 private:
  friend base::Result<std::uint64_t> ReadDisplayStop(StopFrameReader& in);
  base::Reader& r_;
  std::array<std::uint8_t, kStartupDisplayFrameLimit> buf_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads one stop frame and returns its attempt number. base::ErrEOF when the
// input ends before any byte; every other failure (a read error, a line
// without its line feed at the end, a line over the limit, anything but the
// exact frame followed by white space) is ErrStartupDisplayFrame.
base::Result<std::uint64_t> ReadDisplayStop(StopFrameReader& in);

}  // namespace commandbase
