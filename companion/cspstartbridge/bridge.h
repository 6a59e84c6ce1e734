// Bridge: puts one pending start request before the person on the phone and
// carries out the answer. It is the start endpoint's Presenter: the prompt
// loop calls Present for one request at a time, from its one task.
//
// A presentation has two halves:
//   1. prompt -> decision, bounded by the request's remaining lifetime (at most
//      300 s), on a context timeout and on a continuous-clock limit that also
//      holds across a suspend. Until the commit is sent nothing can have
//      started on the phone, so every failure here cancels the request.
//   2. after ApproveLocal and MarkStartingLocal: commit -> commit result,
//      bounded at 60 s and by the caller's context. From the moment the commit
//      is sent, a transport failure, a time-out or a reply that cannot be
//      trusted leaves the request "OUTCOME_UNKNOWN", never "FAILED".
// An approval the start service refuses is withdrawn with a best-effort abort
// (2 s at most, not ended by the caller's context).
//
// The bridge keeps no state between presentations and holds no lock; every
// outcome is recorded through the start service, which serialises state
// changes. Every presentation makes a new attempt nonce, so a reply to an
// earlier presentation is refused.
//
//   auto bridge = cspstartbridge::NewWithClock(service, &phone, [&] { return wall.Now(); });
//   auto ep = cspstartendpoint::New(ctx, service, bridge->get());
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/wall_time.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspstartapi/service.h"
#include "companion/cspstartbridge/messages.h"
#include "companion/cspstartbridge/transport.h"
#include "companion/cspstartendpoint/presenter.h"

namespace cspstartbridge {

inline const base::FixedError ErrDependencies{"local start bridge dependencies required"};
inline const base::FixedError ErrPromptLifetime{"local start prompt lifetime rejected"};
inline const base::FixedError ErrDecisionCorrelation{"local start decision correlation rejected"};
inline const base::FixedError ErrCommitCorrelation{"local start commit correlation rejected"};
inline const base::FixedError ErrStartOutcomeUnknown{"Android Companion start outcome is unknown"};
inline const base::FixedError ErrStartRejected{"Android rejected committed Companion start"};

inline constexpr std::string_view kCodeNonceUnavailable = "MOBILE_ATTEMPT_NONCE_UNAVAILABLE";
inline constexpr std::string_view kCodePromptExpired = "MOBILE_PROMPT_EXPIRED";
inline constexpr std::string_view kCodePromptTimeUnavailable = "MOBILE_PROMPT_TIME_UNAVAILABLE";
inline constexpr std::string_view kCodePromptUnavailable = "MOBILE_PROMPT_UNAVAILABLE";
inline constexpr std::string_view kCodeDecisionRejected = "MOBILE_DECISION_REJECTED";
inline constexpr std::string_view kCodeUserDenied = "USER_DENIED";
inline constexpr std::string_view kCodeUserCancelled = "USER_CANCELLED";
inline constexpr std::string_view kCodeAuthorizationChanged = "AUTHORIZATION_CHANGED";
inline constexpr std::string_view kCodeRevalidationFailed = "START_REVALIDATION_FAILED";
inline constexpr std::string_view kCodeCommitOutcomeUnknown = "MOBILE_START_COMMIT_OUTCOME_UNKNOWN";
inline constexpr std::string_view kCodeDispatchOutcomeUnknown = "START_DISPATCH_OUTCOME_UNKNOWN";

inline constexpr base::Duration kMaxPromptLifetime = std::chrono::seconds(300);
inline constexpr base::Duration kCommitTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kAbortTimeout = std::chrono::seconds(2);

class Bridge;
class BridgeTestPeer;

namespace detail {
// What a bridge works with. NewWithClock fills in the system's own random
// source, continuous clock and lifetimes; tests replace them through the test
// peer (bridge_testing.h).
struct Dependencies {
  cspstartapi::Service* Service = nullptr;
  ControlTransport* Transport = nullptr;
  std::function<base::WallTime()> Now;
  base::Random* Random = nullptr;
  // Measures the prompt, commit and abort time-outs (its timer service
  // schedules them).
  base::ContinuousClock* Clock = nullptr;
  std::function<base::Result<std::shared_ptr<cspcontinuous::Limit>>(base::Duration)> NewLimit;
};
}  // namespace detail

class Bridge final : public cspstartendpoint::Presenter {
 public:
  // Runs one presentation of `prompt`. The record is the one the last start
  // service call left; failures are the cause of the outcome recorded (see
  // the header note), joined with the service's error when it refused.
  base::Result<cspstartapi::Record> Present(const base::Context& ctx,
                                            const cspstartapi::LocalPrompt& prompt) override;

 private:
  friend base::Result<std::unique_ptr<Bridge>> NewWithClock(cspstartapi::Service* service,
                                                            ControlTransport* transport,
                                                            std::function<base::WallTime()> now);
  friend class BridgeTestPeer;
  explicit Bridge(detail::Dependencies deps) : d_(std::move(deps)) {}
  // ErrDependencies when any part is missing.
  static base::Result<std::unique_ptr<Bridge>> create(detail::Dependencies deps);

  base::Result<cspstartapi::Record> cancelBeforeEffect(std::string_view ref, std::string_view code,
                                                       const base::Error& cause);
  base::Result<cspstartapi::Record> outcomeUnknown(std::string_view ref, const base::Error& cause);
  base::Result<cspstartapi::Record> commit(const base::Context& ctx, std::string_view ref,
                                           const std::string& nonce, const std::string& digest,
                                           cspstartapi::Record starting);
  void abortBestEffort(std::string_view ref, const std::string& nonce, const std::string& digest,
                       std::string_view code);

  detail::Dependencies d_;
};

// A bridge over `service` and `transport` (both borrowed) with `now` as its
// wall clock, the system random source and the system continuous clock.
// ErrDependencies when any is missing.
base::Result<std::unique_ptr<Bridge>> NewWithClock(cspstartapi::Service* service,
                                                   ControlTransport* transport,
                                                   std::function<base::WallTime()> now);

}  // namespace cspstartbridge
