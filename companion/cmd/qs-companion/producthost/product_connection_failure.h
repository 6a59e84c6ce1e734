// The one mapping of a failed product connection, Mobile start or
// maintenance-time query to the fixed English sentence the local person sees.
// No error text, path, peer datum or cause chain reaches the person: only the
// sentences here, the Join authentication failure's own text and the
// diagnostic codes.
//
// The rules, first match wins ("wraps": the error itself or any error in its
// chain, found with base::Is / base::As):
//   1 the lease's refusal of a Mobile start      7 certificate verification
//   2 a registry time reference error (kind)      8 the context deadline
//   3 a clock validity error (its two flags)      9 a failed socket operation
//   4 a Join authentication failure (its text)   10 a producer challenge stage
//   5 a pairing failure (its category)           11 the outermost text alone
//   6 a connection stage error with a sentence   12 a diagnostic code
//                                                13 the default sentence
//
// Two texts outside the tables map to the owner-permission sentence: the
// instance lease's "Companion instance directory is unsafe" (the directory
// refusal it actually makes) and "owner-private handle access rejected" (the
// owner-file layer's name for a handle whose access list is not owner-only).
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"

namespace producthost {

// Always a sentence; no error gives the default sentence.
std::string productConnectionFailureMessage(const base::Error& err);

// The diagnostic code of the first error, looking at err and then at the
// single cause each wraps (eight errors at most, stopping at a joined error),
// whose full text is a known one; "" when none is.
std::string productPreparationDiagnosticCode(const base::Error& err);

// "qs-companion: <sentence>\n" for an error; nothing for no error.
void writeProductConnectionFailure(std::ostream& out, const base::Error& err);

// False for no error and for one that is or wraps the context's
// cancellation, an expired Link application authorization, an invitation
// that expired before Join, a closed unpaired invitation route or a
// completed prepared reconciliation; true for every other error.
bool productInvitationFailureNeedsDiagnostic(const base::Error& err);

}  // namespace producthost
