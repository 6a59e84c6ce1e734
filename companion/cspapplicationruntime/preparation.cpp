#include "companion/cspapplicationruntime/preparation.h"

#include <array>
#include <memory>

#include "base/context.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspcustomeraccess/customer_access.h"
#include "companion/cspcustomeraccess/owner.h"
#include "companion/csploginruntime/runtime.h"
#include "companion/cspregistryv2/time_reference_error.h"

namespace cspapplicationruntime {
namespace {

constexpr std::array<std::string_view, 6> kStages = {kStageCustomer,   kStageReceiptReady,
                                                     kStageNativeBind, kStageNativeRoots,
                                                     kStageService,    kStageServer};

bool knownStage(std::string_view stage) {
  for (auto s : kStages) {
    if (s == stage) return true;
  }
  return false;
}

class preparationStageError : public base::ErrorDetail {
 public:
  explicit preparationStageError(std::string_view stage) : stage(stage) {}
  std::string Message() const override { return std::string(ErrPreparationFailed.OwnText()); }
  const std::string stage;
};

bool speaksForItself(const base::Error& err) {
  const base::Error* known[] = {
      &base::ErrCanceled,
      &base::ErrDeadlineExceeded,
      &ErrAuthorizationExpired,
      &cspcontinuous::ErrLifetimeExpired,
      &cspcontinuous::ErrClockUnavailable,
      &cspcustomeraccess::ErrLeaseEnded,
      &cspcustomeraccess::ErrClockUnavailable,
      &cspcustomeraccess::ErrSessionRightsRestricted,
      &csploginruntime::ErrStatus2NormalRetryRequired,
      &csploginruntime::ErrLocalLoginConsentRejected,
  };
  for (const auto* k : known) {
    if (base::Is(err, *k)) return true;
  }
  return base::As<cspregistryv2::TimeReferenceError>(err) != nullptr ||
         base::As<cspconnectioninfo::ClockValidityError>(err) != nullptr;
}

}  // namespace

base::Error preparationFailure(std::string_view stage, const base::Error& err) {
  if (!err) return {};
  if (!knownStage(stage) || speaksForItself(err)) return err;
  // Typed without cause: the cause must not reach the hosts above.
  return base::Error::Typed(std::make_shared<const preparationStageError>(stage),
                            ErrPreparationFailed);
}

std::string PreparationFailureStage(const base::Error& err) {
  const auto* detail = base::As<preparationStageError>(err);
  if (!detail || !knownStage(detail->stage)) return {};
  return detail->stage;
}

}  // namespace cspapplicationruntime
