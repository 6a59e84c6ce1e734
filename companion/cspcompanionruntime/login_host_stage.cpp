#include "companion/cspcompanionruntime/login_host_stage.h"

#include <array>
#include <memory>
#include <utility>

#include "companion/cspapplicationruntime/preparation.h"

namespace cspcompanionruntime {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kStageTexts = {{
    {"server", "Application preparation failed: the authenticated server could not become ready."},
    {"service", "Application preparation failed: the local service could not be constructed."},
    {"customer",
     "Application preparation failed: the verified customer session could not be initialized."},
    {"native_bind", "Application preparation failed: the native session could not be bound."},
    {"native_roots",
     "Application preparation failed: the private native workspace could not be prepared."},
    {"receipt_ready",
     "Application preparation failed: the selected connection receipt could not become ready."},
    {kStagePostJoinWaiting,
     "Post-pairing connection stopped: the prepared Login endpoint could not be paired with the "
     "controller."},
}};

}  // namespace

std::string loginHostStageDetail::Message() const {
  for (const auto& [stage, text] : kStageTexts)
    if (stage == Stage) return std::string(text);
  return std::string(ErrProductStageUnknown.OwnText());
}

base::Error loginHostStageError(std::string_view stage) {
  return base::Error::Typed(std::make_shared<const loginHostStageDetail>(stage));
}

std::string loginHostStage(const base::Error& err) {
  const auto* detail = base::As<loginHostStageDetail>(err);
  return detail ? detail->Stage : std::string();
}

base::Error loginHostRunResult(const base::Error& err) {
  if (!err) return err;
  std::string stage = cspapplicationruntime::PreparationFailureStage(err);
  if (stage.empty()) return err;
  return loginHostStageError(stage);
}

}  // namespace cspcompanionruntime
