// Preparation stages: the step in which the host's preparation of a
// committed channel failed. A failure that is not one of the known outcomes
// leaves the host only as ErrPreparationFailed with its stage, so the hosts
// above can report the step without seeing the cause. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cspapplicationruntime {

inline const base::FixedError ErrPreparationFailed{"Link application preparation failed"};
// The host's own refusal of a channel whose authorization has expired.
inline const base::FixedError ErrAuthorizationExpired{"Link application authorization expired"};

// The stages, in the order the host passes them.
inline constexpr std::string_view kStageCustomer = "customer";
inline constexpr std::string_view kStageReceiptReady = "receipt_ready";
inline constexpr std::string_view kStageNativeBind = "native_bind";
inline constexpr std::string_view kStageNativeRoots = "native_roots";
inline constexpr std::string_view kStageService = "service";
inline constexpr std::string_view kStageServer = "server";

// No error for no error; `err` unchanged for an unknown stage or an error
// that already says what happened (cancellation, deadline, expired
// authorization, lifetime, clock, customer lease and rights, login retry and
// consent, registry time reference and clock validity errors, each also when
// wrapped); otherwise an error showing ErrPreparationFailed that carries the
// stage and drops `err`.
base::Error preparationFailure(std::string_view stage, const base::Error& err);

// The stage carried by `err` or anything it wraps; empty when none.
std::string PreparationFailureStage(const base::Error& err);

}  // namespace cspapplicationruntime
