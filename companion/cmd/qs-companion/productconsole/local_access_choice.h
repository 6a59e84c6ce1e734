// The local person's access choice for a new join, a login and a media
// handover: the dialog request, the packaged dialog program when the package
// has one, German words typed on the console when it has none.
//
// Console road: the question and its lines are German byte for byte; the
// typed word is trimmed of white space and compared exactly (case included)
// with "VIEW", "AI", "CLASSIC" and "FULL", the second answer with "RECEIPT"
// and "NO RECEIPT". Any other word (the empty line included) is the person's
// refusal, never an error; a read error, the end of input before a line
// feed, or the context ending meanwhile is "local consent dialog data
// rejected". Times are shown in the local zone as
// "2026-03-05 14:07:09.5 +0100 CET" (the second's fraction without trailing
// zeros, none when zero).
//
// Dialog road: the package is verified again and the dialog program started
// as the very file that was verified (packaged_program_start.h); its answer is
// checked by RunDialog against the request. A dialog that fails does not
// fall back to the console.
//
// Every failure is csplocalaccess::ErrDialogDataRejected, except the
// selection's own AgentUnavailable error, which is passed on. No state; runs
// on the caller's task.
#pragma once

#include <ostream>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/commandbase/build_variant.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/csplocalaccess/dialog.h"
#include "companion/cspsessionhosts/local_access_selection.h"
#include "companion/cspsessionhosts/local_media_handover.h"

namespace productconsole {

// "en" when the first of LC_ALL, LC_MESSAGES and LANG that is set and not
// empty begins with "en" once lower-cased; otherwise (none set included) "de".
std::string productAccessLanguage();

// A time of the console question: "2026-03-05 14:07:09.5 +0100 CET".
std::string formatProductAccessTime(base::WallTime t);

// A request of mode "new" for `selection`: 16 random bytes as 32 lower-case
// hexadecimal digits, the language above, the selection's label,
// `otherConnections` and the selection's AgentUnavailable answer; nothing
// else set. Errors: ErrDialogDataRejected without a selection; the
// AgentUnavailable error as it is.
base::Result<csplocalaccess::DialogRequest> productAccessRequest(
    const std::shared_ptr<cspsessionhosts::LocalAccessSelection>& selection, int otherConnections);

// Asks for the choice and records it in `selection` (SelectWithReceipt).
// Refused first, with nothing shown or started: an ended context, no
// selection, a request that fails Validate, a request label other than the
// selection's. With a dialog program in `pkg` the dialog decides; without one
// the console asks through `reader` (none: refused). Returns chosen true
// when recorded; false with no error for the person's refusal.
base::Result<bool> chooseProductLocalAccess(
    const base::Context& ctx, productLineReader* reader, std::ostream& out,
    const std::shared_ptr<cspsessionhosts::LocalAccessSelection>& selection,
    const csplocalaccess::DialogRequest& request,
    const nativepackage::VerifiedProductNativePackage& pkg);

// Runs the package's dialog program for `request` with `ctx` (whose deadline
// becomes the request's decision window): refuses an ended context, an empty
// dialog role, an invalid request, a failed re-verification or a dialog path
// that changed; then RunDialog's answer and error unchanged.
base::Result<csplocalaccess::DialogResponse> runProductAccessDialog(
    const base::Context& ctx, const nativepackage::VerifiedProductNativePackage& pkg,
    const csplocalaccess::DialogRequest& request);

// The Mobile-started host's handover consent: for a prompt whose existing
// session is valid and grants the agent, asks the dialog (mode "handover",
// the existing policy, the access expiry, a copy of the card) and returns
// (agent, media, true) for an allowed answer, (false, "", false) for a
// refusal, and the dialog's error otherwise. The development arm is asked
// first for "handover_media"; it never consents in this program.
cspsessionhosts::LocalHandoverMediaConsent productHandoverMediaConsent(
    commandbase::developmentProductConsentArms arms,
    nativepackage::VerifiedProductNativePackage pkg);

}  // namespace productconsole
