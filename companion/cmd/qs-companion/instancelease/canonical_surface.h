// The surface a running companion brings to the front when a second start of
// the same build asks it to, and the console title that names it.
//
// On Linux nothing safely raises another program's window by its title, so
// the console's own "reopen" is a line on the owner's standard error: when
// that is a terminal, activateCanonicalSurface writes BEL (0x07) and
// "Telvora Companion: existing canonical window reopened." there, which the
// terminal rings or flags; otherwise it fails and the second start reports
// that the window could not be reopened. The title is the terminal escape
// "ESC ] 0 ; Telvora Companion BEL" on standard output.
//
// A command that shows a window of its own (the product window, the Mobile
// host's local window) installs it as the process-wide reopen hook and
// clears it when it ends; activateCurrentCanonicalSurface, the reopen hook
// the entry point gives to the lease, calls that one when set and the
// console's otherwise. The hook is read under the holder's read lock and
// written under its write lock, and called with no lock held.
#pragma once

#include "base/error.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"

namespace instancelease {

inline constexpr std::string_view kCanonicalTitle = "Telvora Companion";

inline const base::FixedError ErrActivationFailed{
    "Companion console window could not be brought to the front"};

// Sets the console title (standard output, when it is a terminal).
void prepareCanonicalSurface();

// The console's reopen: the BEL line on standard error when it is a
// terminal, else ErrActivationFailed.
base::Error activateCanonicalSurface();

// Installs `hook` as the process-wide reopen hook (none clears it).
void setCanonicalReopenHook(ReopenHook hook);

// The installed reopen hook's result, or activateCanonicalSurface's.
base::Error activateCurrentCanonicalSurface();

}  // namespace instancelease
