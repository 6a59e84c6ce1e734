// The console forms of the consent prompts of a bounded maintenance run: the
// pieces every prompt shares. Times are shown in the local time zone as
// "%d.%m.%Y %H:%M %Z" (17.12.2026 14:05 CET); typed consent words are
// compared exactly after trimming white space; the second-controller warning
// shows the first active attachment beside the new candidate.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcompanionruntime/cooperative_admission.h"

namespace qscompanion {

inline constexpr std::string_view kAddSecondControllerQuestion =
    "Type ADD SECOND CONTROLLER to accept shared current-user control: ";
inline constexpr std::string_view kAddSecondControllerWord = "ADD SECOND CONTROLLER";

// The time in the local zone; empty for the zero time.
std::string formatProductConsentTime(base::WallTime t);

// True when the line was read and, trimmed of white space, is exactly `word`.
bool typedConsentWord(const base::Result<std::string>& line, std::string_view word);

// Prints the warning block for the prompt's first active attachment (the
// prompt matcher guarantees one; without one nothing is printed).
void renderProductCooperativeWarning(std::ostream& out,
                                     const cspcompanionruntime::CooperativeAdmissionPrompt& prompt);

}  // namespace qscompanion
