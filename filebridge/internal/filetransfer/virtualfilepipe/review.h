// The file service's name review: when a name needs a person's decision,
// the service shows the paths to the user and answers one name per path.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/api.h"

namespace virtualfilepipe {

inline constexpr base::Duration kReviewPollInterval = std::chrono::milliseconds(200);
inline constexpr base::Duration kReviewCancelLimit = std::chrono::seconds(2);

inline const base::FixedError ErrReviewNotStarted{"Windows name review did not start"};
inline const base::FixedError ErrInvalidReviewResponse{"invalid Windows name review response"};

// Starts a review ("reviewNames" with "offerID" and "paths") and polls
// "takeNameReview" every kReviewPollInterval (the first poll one interval
// after the start) until it is ready; returns its names, one per path, an
// empty name for a skipped path (the count is the caller's to check).
// Errors: the start call's failure; ErrReviewNotStarted without a job; a
// failed poll; ErrInvalidReviewResponse; the ready answer's "error" text
// unchanged; the context's error when it ends first. Every return before the
// job is ready also calls "cancel" for the job under its own
// kReviewCancelLimit, not under `ctx`, and ignores its outcome.
base::Result<std::vector<std::string>> reviewNames(
    const base::Context& ctx, API& api, const std::string& offerID,
    std::span<const std::string> paths,
    base::ContinuousClock& clock = base::SystemContinuousClock());

}  // namespace virtualfilepipe
