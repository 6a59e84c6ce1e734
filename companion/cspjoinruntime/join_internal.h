// The package's inner steps, declared for its own sources and tests.
#pragma once

#include <string_view>

#include "companion/cspjoinruntime/join.h"

namespace cspjoinruntime {

// Runs `effect` with a guarded wrapper of `step` and decides whether the
// commit happened exactly once.
//
// The wrapper runs `step` only on its first call made while the effect is
// running; any other call (a second one, or one after the effect returned)
// does nothing and returns ErrAuthorityEffectRepeated. The effect may run the
// wrapper on another task: once the effect returns, a step already started is
// waited for before the outcome is decided. Result: the effect's own error
// when it has one; otherwise the step's error when it ran exactly once
// (no error on success); otherwise ErrAuthorityEffectNotOnce. An absent
// effect or step: ErrAuthorityEffectUnavailable. `committed`, when given, is
// set when the step ran and succeeded, whatever the outcome.
base::Error runAuthorityEffect(const AuthorityEffect& effect, const CommitStep& step,
                               bool* committed = nullptr);

// The review decision: "displayed_without_human_comparison" requires an empty
// compared SAS (else ErrDisplayOnlyComparison) and confirms without the
// comparison; any other mechanism goes to ConfirmSASAndLocalY. The join
// flow's error unchanged.
base::Error finishCompanionSASReview(cspjoinflow::Manager& manager, std::string_view comparedSAS,
                                     std::string_view mechanism, cspjoinflow::Time now,
                                     base::ByteView offerID);

// What of an internal failure may reach a person: a fresh AuthenticationFailure
// of the same kind, a registry time or connection-information clock error
// unchanged, cancellation or a passed deadline as the plain condition;
// anything else becomes `label` (a fixed value, so callers can also find it
// with base::Is); `err` is dropped.
base::Error productE2EEnrollmentError(const base::Error& label, const base::Error& err);

}  // namespace cspjoinruntime
