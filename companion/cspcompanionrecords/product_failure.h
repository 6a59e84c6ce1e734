// What a failed product connection may tell the local person.
//
// A product connection can fail deep inside relay, registry, pairing and
// application code, and those errors may carry text a peer or a library
// wrote. What leaves product connection code instead is one of a small set
// of categories with fixed wording, one of a few well-known errors returned
// as themselves, or a fallback the caller chooses:
//
//   return safeProductFailureCategory(err, newProductConnectionStageError("relay_open"));
//
// A stage error names the step of a product connection that failed; a
// pairing failure names what went wrong in the pairing exchange itself.
// Neither shows anything of a wrapped cause. Both are found in a chain with
// base::As<ProductConnectionStageError> / base::As<ProductPairingFailure>.
//
// Everything here is stateless and safe on any task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cspcompanionrecords {

// The well-known errors of product connection work that callers compare
// with and that pass safeProductFailureCategory as themselves.
//
// The invitation's validity ran out before the controller's Join.
inline const base::FixedError ErrProductInvitationExpired{
    "portable Companion invitation expired before Join"};
// The relay stream of an unpaired invitation ended before its first byte.
inline const base::FixedError ErrProductUnpairedRouteClosed{
    "portable Companion unpaired invitation route closed"};
// A prepared reconciliation settled; the controller needs new connection
// information.
inline const base::FixedError ErrPreparedReconciliationCompleted{
    "prepared reconciliation completed; fresh ConnectionInfo required"};

// The stage of a product connection that failed. Known stages: "server",
// "service", "customer", "native_bind", "native_roots", "receipt_ready",
// "relay_open", "route_publish", "ticket_prepare", "ticket_execute",
// "join_classification", "join_authentication", "enrollment_exchange",
// "post_join_ticket", "post_join_registration", "post_join_waiting".
class ProductConnectionStageError : public base::ErrorDetail {
 public:
  explicit ProductConnectionStageError(std::string stage) : Stage(std::move(stage)) {}
  // The stage's fixed sentence; any other stage gives
  // "portable Companion connection preparation failed".
  std::string Message() const override;
  const std::string Stage;
};

// A failure of the pairing exchange. Known categories: "stream_closed",
// "header_incomplete", "offer_rejected", "identity_rejected".
class ProductPairingFailure : public base::ErrorDetail {
 public:
  explicit ProductPairingFailure(std::string category) : Category(std::move(category)) {}
  // The category's fixed sentence; any other category gives
  // "Pairing could not be securely completed.".
  std::string Message() const override;
  const std::string Category;
};

// The sentence of a stage or category; nullptr gives the general sentence.
std::string productConnectionStageText(const ProductConnectionStageError* err);
std::string productPairingFailureText(const ProductPairingFailure* failure);

// True for the sixteen stage words and the four category words.
bool knownProductConnectionStage(std::string_view stage);
bool knownProductPairingCategory(std::string_view category);

// Typed errors holding a fresh detail; they wrap nothing.
base::Error newProductConnectionStageError(std::string_view stage);
base::Error newProductPairingFailure(std::string_view category);

// Reduces `cause` to what may be shown, first match wins ("in the chain":
// the cause or anything it wraps or joins):
//   - no cause: `fallback`;
//   - a registry TimeReferenceError, then a ClockValidityError in the chain:
//     that error itself;
//   - a join AuthenticationFailure in the chain: a new one of its kind;
//   - a known application preparation stage of the cause, then a stage error
//     of a known stage, then a pairing failure of a known category in the
//     chain: a new one of the same word (unknown words fall through);
//   - the wire's frame header errors: pairing "stream_closed" /
//     "header_incomplete";
//   - the cause's own complete text (nothing it wraps is unwrapped) among the
//     join, login and post-join texts that name a category or stage;
//   - the context's cancellation, its deadline, ErrProductInvitationExpired,
//     ErrProductUnpairedRouteClosed, ErrPreparedReconciliationCompleted and
//     the application's authorization expiry, in that order, as themselves;
//   - otherwise `fallback` (no error for a no-error fallback).
// Never wraps `cause` and never fails.
base::Error safeProductFailureCategory(const base::Error& cause, const base::Error& fallback);

// The safe form of `cause` with `label` as the fallback: the category the
// label's own text maps to, else a plain error with the label's text.
base::Error productE2EJoinError(std::string_view label, const base::Error& cause);

// Marks the start of a timed step of product connection preparation; the
// step calls the returned function when it ends. Diagnostics are off in this
// build: nothing is measured, stored or printed, and the function does
// nothing.
std::function<void()> productE2EStartupTiming(std::string_view step);

}  // namespace cspcompanionrecords
