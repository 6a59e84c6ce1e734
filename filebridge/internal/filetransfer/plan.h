// Destination paths for a list of source paths: every segment made valid by
// the name rules and no two entries under one name in one folder.
//
//   auto plan = filetransfer::PlanDestinationNames(ctx, {"Docs", "Docs/a.txt", "docs"},
//                                                  windows, nullptr);
//   // without a decision function the collision of "docs" with "Docs"
//   // fails the plan: "decision required: name: docs"
//
// Prefixes are resolved once: a folder and everything beneath it share one
// destination, and a skipped folder skips every path below it. A failed plan
// returns no list.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "filebridge/internal/filetransfer/decision.h"
#include "filebridge/internal/filetransfer/names.h"

namespace filetransfer {

inline constexpr std::size_t kMaxPlanPaths = 1000;
inline constexpr int kMaxCollisionAttempt = 1000;

inline const base::FixedError ErrPlanSize{"invalid destination name plan size"};
// The identity of "invalid source path %q".
inline const base::FixedError ErrInvalidSourcePath{"invalid source path"};
inline const base::FixedError ErrTooManyCollisions{"too many destination name collisions"};
inline const base::FixedError ErrKeepBothDoesNotFit{
    "destination filename limit cannot fit a keep-both suffix"};

// One destination per source path ("/"-separated, relative, cleaned, no NUL),
// an empty string for a skipped one. `decide` may be empty. Errors:
// ErrPlanSize for 0 or more than kMaxPlanPaths paths; "invalid source path
// %q" (ErrInvalidSourcePath); ErrDecisionRequired and the policy's other
// failures; base::ErrCanceled for a "cancel" answer; ErrTooManyCollisions
// once the attempt number passes kMaxCollisionAttempt; ErrKeepBothDoesNotFit;
// the context's error when it ends during the plan.
base::Result<std::vector<std::string>> PlanDestinationNames(const base::Context& ctx,
                                                            std::span<const std::string> paths,
                                                            const NameRules& rules,
                                                            const Decide& decide);

}  // namespace filetransfer
