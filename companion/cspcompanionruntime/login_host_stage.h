// The stage errors the Login host reports: a fixed, user-safe text per
// stage, nothing of the cause. The application preparation stages come from
// the application host; "post_join_waiting" is the post-join login's own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cspcompanionruntime {

inline constexpr std::string_view kStagePostJoinWaiting = "post_join_waiting";
inline const base::Error ErrProductStageUnknown =
    base::Error::Fixed("portable Companion connection preparation failed");

// The stage of a failed product connection step, carried by loginStageError.
class loginHostStageDetail final : public base::ErrorDetail {
 public:
  explicit loginHostStageDetail(std::string_view stage) : Stage(stage) {}
  std::string Message() const override;
  const std::string Stage;
};

// A fresh error of `stage` (no cause): its message is the stage's fixed text,
// "portable Companion connection preparation failed" for an unknown word.
base::Error loginHostStageError(std::string_view stage);

// The stage an error of loginHostStageError carries; empty otherwise.
std::string loginHostStage(const base::Error& err);

// The run's result as the Login host returns it: an error carrying an
// application preparation stage becomes that stage's error; any other error
// (or none) is returned as is.
base::Error loginHostRunResult(const base::Error& err);

}  // namespace cspcompanionruntime
