// Reading frames from a buffered stream, strictly.
//
// One frame is one line: the reader takes bytes one at a time from the
// caller's buffered reader up to the line feed, and never more than one line,
// so the next frame stays in the caller's buffer. The line (at most 65535
// bytes before its line feed; a carriage return before the line feed stays and
// counts as white space) must be non-empty valid UTF-8 holding one JSON object
// that passes two checks:
//   1. a token pass over the grammar of the frame's kind: nesting at most 8
//      deep, no null anywhere, scalars only inside the top-level object,
//      member names unique within each object and known to the field table of
//      the object's kind (exact case), "startup" with exactly its two members,
//      nothing after the object;
//   2. a strict decode into the record: unknown members, type mismatches (a
//      string for an integer, a fraction for an integer, an object for a text)
//      and a second value refused.
// Every failure of framing or of these checks is ErrFrame.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "companion/companionwindow/frames.h"
#include "companion/cspcarrier/buffered_reader.h"

namespace companionwindow {

// What an object's members are checked against: each kind has its table of
// member names, and each name gives the kind of its value.
enum class Grammar {
  kNone,  // a member that carries a scalar
  kAction,
  kState,
  kAccount,
  kChoice,
  kMediaPermissions,
  kStartup,
};

// The kind of the value of member `name` in an object of kind `kind`, or
// nothing when the name is not one of the kind's members.
std::optional<Grammar> Field(Grammar kind, std::string_view name);

// The token pass (check 1 above) over one line, starting at `kind`.
bool UniqueObject(std::string_view line, Grammar kind);

// Reads one action frame and validates it. base::ErrEOF when the stream ended
// cleanly before the first byte of a line; ErrFrame; ErrAction.
base::Result<Action> ReadAction(cspcarrier::BufferedReader* in);

// Reads one state frame and validates it, as ReadAction does: base::ErrEOF,
// ErrFrame or ErrState.
base::Result<State> ReadState(cspcarrier::BufferedReader* in);

}  // namespace companionwindow
