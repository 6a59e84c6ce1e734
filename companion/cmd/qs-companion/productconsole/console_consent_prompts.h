// The console forms of the consent prompts of a bounded maintenance run: the
// Join consent (a new agent, or the clean-up of an interrupted enrolment),
// the Login consent (a paired agent starting maintenance) and the warning
// before a second controller shares the computer. Each prompt first checks
// that the authenticated peer asks for nothing beyond the run's bounded grant
// and prints nothing otherwise; then it shows what is at stake and requires a
// typed word. Nothing is granted by default: a read error (also the end of
// the prompt's context) refuses with the step's own text. The graphical
// consent falls back to these, and runs them with the typed words and the
// output discarded after a graphical approval. Times are shown in the local time zone as
// "%d.%m.%Y %H:%M %Z" (17.12.2026 14:05 CET); typed consent words are
// compared exactly after trimming white space; the second-controller warning
// shows the first active attachment beside the new candidate.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"

namespace cspsessionhosts {
struct CooperativeAdmissionPrompt;
struct JoinConsentPrompt;
struct LoginConsentPrompt;
}  // namespace cspsessionhosts

namespace productconsole {

class productLineReader;

inline const base::FixedError ErrProductJoinConfirmationUnavailable{
    "local product Join confirmation unavailable"};
inline const base::FixedError ErrReconciliationPolicy{
    "authenticated reconciliation exceeded local product policy"};
inline const base::FixedError ErrReconciliationRejected{"local reconciliation consent rejected"};
inline const base::FixedError ErrJoinCandidatePolicy{
    "authenticated Join candidate exceeded local product policy"};
inline const base::FixedError ErrSecondControllerNotAccepted{
    "second-controller warning was not accepted"};
inline const base::FixedError ErrJoinConsentRejected{"local Join consent rejected"};
inline const base::FixedError ErrProductLoginConfirmationUnavailable{
    "local product Login confirmation unavailable"};
inline const base::FixedError ErrLoginCandidatePolicy{
    "authenticated Login candidate exceeded local product policy"};
inline const base::FixedError ErrLoginConsentRejected{"local Login consent rejected"};

// The mechanism of every accepted Join: the security code is shown, but the
// person does not attest that it was compared.
inline constexpr std::string_view kDisplayedWithoutHumanComparison =
    "displayed_without_human_comparison";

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
                                     const cspsessionhosts::CooperativeAdmissionPrompt& prompt);

struct ProductJoinConsent {
  std::string compared;   // always empty
  std::string mechanism;  // kDisplayedWithoutHumanComparison when allowed
  bool allow = false;
  base::Error err;  // set whenever allow is false
};

// The Join consent for the window [windowStart, windowEnd] (the run's
// consent times). Refusals: ErrProductJoinConfirmationUnavailable without a
// live context, a reader or a security code; for a reconciliation,
// ErrReconciliationPolicy (not the run's reconciliation offer, or a
// second-controller prompt) and ErrReconciliationRejected; for a Join,
// ErrJoinCandidatePolicy (not a new candidate of the run's grant, or a
// second-controller prompt for another candidate),
// ErrSecondControllerNotAccepted and ErrJoinConsentRejected.
ProductJoinConsent confirmProductJoin(const base::Context& ctx, productLineReader* reader,
                                      std::ostream& out, base::WallTime windowStart,
                                      base::WallTime windowEnd,
                                      const cspsessionhosts::JoinConsentPrompt& prompt);

// The Login consent for the window. Refusals:
// ErrProductLoginConfirmationUnavailable without a reader or a controller
// name; ErrLoginCandidatePolicy (not an existing attachment of the run's
// grant, or a second-controller prompt for another candidate);
// ErrSecondControllerNotAccepted; ErrLoginConsentRejected.
std::tuple<bool, base::Error> confirmProductLogin(
    productLineReader* reader, std::ostream& out, base::WallTime windowStart,
    base::WallTime windowEnd, const cspsessionhosts::LoginConsentPrompt& prompt);

}  // namespace productconsole
