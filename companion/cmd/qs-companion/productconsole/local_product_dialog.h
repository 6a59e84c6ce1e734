// The core's graphical consent surface: the packaged core started with
// "--product-consent-dialog", which reads a prompt text on standard input and
// prints "allow" or "deny" within 120 seconds. The clean-up of an
// interrupted enrolment is asked here first, with the console as fallback.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspsessionhosts/join_host_types.h"

namespace productconsole {

inline constexpr std::chrono::seconds kGraphicalConsentLimit{120};

struct localProductDecision {
  bool allow = false;
  bool decided = false;
};

// Asks the core. An absent or ended context: decided, refused, nothing
// started. A package without interpreter or core: undecided. Otherwise the
// interpreter (verified again and started as the very file verified) runs
// "-E -B -s -S /dev/fd/3 --product-consent-dialog", descriptor 3 being the
// core file opened before that verification, under a context derived from
// `ctx` and limited to 120 s, with `prompt` as its whole standard input and
// standard error discarded; its output (at most 64 KiB) is collected until it
// exits. That context having ended when the child returns is decided and
// refused, before the exit status counts. A start failure or a failed exit
// writes "Companion graphical consent unavailable: " and the error as one
// line on `diagnostics` and is undecided; the trimmed output "allow" or
// "deny" decides; anything else writes "Companion graphical consent
// unavailable: no decision surface" and is undecided.
localProductDecision localProductDialog(const base::Context& ctx, std::string_view prompt,
                                        const nativepackage::VerifiedProductNativePackage& pkg,
                                        std::ostream& diagnostics);
// The same with standard error for the diagnostics.
localProductDecision localProductDialog(const base::Context& ctx, std::string_view prompt,
                                        const nativepackage::VerifiedProductNativePackage& pkg);

// The prompt text of a reconciliation, lines joined by single line feeds with
// none at the end: the two questions, "Agent: " and the agent's name as a JSON
// string ("<", ">", "&", U+2028 and U+2029 escaped too), "Security code: "
// and the code, "Authorized until (local time): " and `authorizedUntil` as
// "05.03.2026 14:07 CET", and with a second controller a warning line.
std::string productReconciliationPrompt(const cspsessionhosts::JoinConsentPrompt& prompt,
                                        base::WallTime authorizedUntil);

}  // namespace productconsole
