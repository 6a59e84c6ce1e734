// The local consent of every join and login that a product run is offered:
// the person at the computer decides through the access choice
// (local_access_choice.h) for a new join and every login, and through the
// core's graphical surface (local_product_dialog.h) with the console as
// fallback for the clean-up of an interrupted enrolment. The console
// confirmation (console_consent_prompts.h) always makes the final
// acceptance: after a dialog or graphical approval it is fed the words a
// person would have typed, through a 4096-byte line reader, and what it
// writes is discarded; its errors are the consent's errors. The choice
// recorded in the prompt's selection stays when that replay then refuses.
//
// A refusal by the person is allow false with no error. Candidates that do
// not fit the run's grant, a missing selection, an invalid access request and
// a failed access dialog are "local consent dialog data rejected".
//
// The product host's confirmation factory wraps these two into the run's
// LocalJoinConsent and LocalLoginConsent callbacks; the Mobile host's offers
// call them with no line reader and standard error as the writer.
#pragma once

#include <ostream>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/console_consent_prompts.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace productconsole {

// The typed lines that approve `prompt`: "ADD SECOND CONTROLLER\n" with a
// second controller, then "RECONCILE\n" for a reconciliation, else "JOIN\n".
std::string productJoinApproval(const cspsessionhosts::JoinConsentPrompt& prompt);

// The join consent for the window [now, authorizedUntil]. A reconciliation
// asks the core's graphical surface (approval replayed, a refusal or the
// 120 s limit refuses, undecided asks `reader` on `out`); a new join must be
// a fresh candidate of the run's grant ("link_join_v1", no attachment, no
// consent record, a matching second-controller prompt) and is decided by the
// access choice with the code, card, invitation expiry, access expiry and
// MaximumAccessMs = authorizedUntil - now.
ProductJoinConsent confirmProductJoinInteractive(
    const base::Context& ctx, productLineReader* reader, std::ostream& out, base::WallTime now,
    base::WallTime authorizedUntil, const cspsessionhosts::JoinConsentPrompt& prompt,
    const nativepackage::VerifiedProductNativePackage& pkg);

// The login consent: an existing attachment of the run's grant
// ("link_login_v1", attachment and consent record set, a matching
// second-controller prompt), decided by the access choice, then replayed
// into the console Login confirmation.
std::tuple<bool, base::Error> confirmProductLoginInteractive(
    const base::Context& ctx, productLineReader* reader, std::ostream& out, base::WallTime now,
    base::WallTime authorizedUntil, const cspsessionhosts::LoginConsentPrompt& prompt,
    const nativepackage::VerifiedProductNativePackage& pkg);

}  // namespace productconsole
