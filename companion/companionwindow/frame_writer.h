// Writing state frames to the renderer.
//
// A state frame is the compact JSON encoding of State (cspwire's JSON writer:
// members in declaration order, "<", ">" and "&" escaped, Activity and Version
// left out when empty, media_permissions and startup when absent, choices
// always an array) followed by one line feed; the whole line is at most 65536
// bytes.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "companion/companionwindow/frames.h"

namespace companionwindow {

// The longest line, its line feed included.
inline constexpr std::size_t kMaxLineBytes = 65536;

// Validates `state` (ErrState comes back unchanged), encodes it and writes the
// line to `out`, repeating the write until every byte is written. A JSON text
// over 65535 bytes is refused before anything is written; a write that reports
// an error, no progress or more than it was offered fails. Both are ErrFrame.
// After a failed write part of a line may have gone out: the stream is then
// unusable.
base::Error WriteState(base::Writer& out, const State& state);

// The JSON text of a valid `state`, without the line feed (the frame writer
// behind WriteState).
std::string EncodeState(const State& state);

}  // namespace companionwindow
