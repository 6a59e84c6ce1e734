// Why no fresh registry time could be had: a TimeReferenceError carries a kind
// word and, for network failures, the exchange stage. Its text is the
// user-facing explanation of the kind; the product hosts show it as is.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cspregistryv2 {

inline constexpr std::string_view kTimeKindNetwork = "network";
inline constexpr std::string_view kTimeKindResponse = "response";
inline constexpr std::string_view kTimeKindAuthority = "authority";
inline constexpr std::string_view kTimeKindCancelled = "cancelled";
inline constexpr std::string_view kTimeKindFreshness = "freshness";
inline constexpr std::string_view kTimeKindLocalClock = "local_clock";

class TimeReferenceError : public base::ErrorDetail {
 public:
  TimeReferenceError(std::string kind, std::string networkStage)
      : kind_(std::move(kind)), networkStage_(std::move(networkStage)) {}
  // The text of the kind.
  std::string Message() const override;
  const std::string& Kind() const { return kind_; }
  const std::string& NetworkStage() const { return networkStage_; }

 private:
  std::string kind_;
  std::string networkStage_;
};

// A TimeReferenceError of `kind` (no network stage).
base::Error newTimeReferenceError(std::string_view kind);

// Kind "network" with the stage of the first registryExecutionFailure in
// err's chain ("" without one). err itself is not kept: the user text says
// all there is to say.
base::Error timeReferenceNetworkFailure(const base::Error& err);

}  // namespace cspregistryv2
