// The two commands that let a parent process use the companion's verified
// dialog renderer without a companion instance (neither takes the instance
// lease):
//
//   qs-companion mobile-secure-consent --native-manifest PATH --timeout-ms N
//     one access request of mode "mobile_ai" (platform "windows", the value
//     the outside parent and dialog program speak) as JSON on standard input,
//     at most 4096 bytes; one answer {"request_id", "allow", and when set
//     "policy", "connection_receipt", "action_choice"} and a line feed on
//     standard output. N is 1 to 120000 milliseconds, the time the person
//     has (the dialog sees what is left as its decision window).
//   qs-companion mobile-customer-window --native-manifest PATH
//     the dialog renderer with "--customer-window" on the companion's own
//     standard input and output (its standard error discarded), so the
//     parent speaks the window's frames with it directly; its exit is the
//     command's result.
//
// Flags take one or two dashes and their value after "=" or as the next
// argument; no usage or flag error is ever printed. SIGINT and SIGTERM end
// either command: the dialog or renderer is killed with its group (the wait
// after that is bounded by one second). Both verify the package named on the
// command line against the manifest digest built into the program, and start
// the dialog program as the very file verified.
//
// mobile-secure-consent refuses every input fault, a dialog failure and its
// time limit with "local consent dialog data rejected" and then writes
// nothing; the request bytes are wiped whatever the decoding gave. A
// person's refusal is an answer with "allow" false, not an error.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mobilehost {

inline const base::FixedError ErrMobileConsentPackage{"Mobile consent package verification failed"};
inline const base::FixedError ErrMobileCustomerRendererPackage{
    "Mobile customer renderer package verification failed"};
inline const base::FixedError ErrCustomerWindowUnavailable{
    "Das Companion-Fenster konnte nicht zuverlässig geöffnet werden. Bitte die Anwendung erneut "
    "öffnen."};

inline constexpr std::size_t kMobileConsentRequestLimit = 4096;
inline constexpr long kMobileConsentMaxTimeoutMs = 120000;

// `args` are the arguments after the command word; `input` and `output` the
// command's standard streams.
base::Error runMobileSecureConsent(std::span<const std::string> args, int input, int output);
base::Error runMobileCustomerRenderer(std::span<const std::string> args, int input, int output);

}  // namespace mobilehost
