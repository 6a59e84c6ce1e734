// Endpoint: the agent-facing side of external start requests, and the prompt
// loop that puts pending requests before the person deciding.
//
// Four operations reach it (through the start link adapter):
//   "mobile_companion_start"  records a start request (or answers the one the
//                             same owner made under the same idempotency key)
//   "operation_status"        the state of one of the caller's start operations
//   "operation_wait"          waits up to "wait_ms" (0 to 30000) for a settled state
//   "operation_cancel"        withdraws it where the broker still allows that
// Arguments are read strictly: 1 to 65536 bytes, one object, no duplicate
// members, member names matched exactly, no member the operation does not
// name. Agents see operations as "cstart_" + 22 characters; the start service
// names them "op_" + the same 22. Every failure is answered (state "failed"
// with an APIError), never raised.
//
// Prompt loop: one task, started by New. It runs a pass at once when signalled
// by a new request, and otherwise once a second (a timer on the endpoint's
// continuous clock's timer service): PendingLocal of the service, then Present
// of the presenter for each prompt in turn, waiting for each. At most one
// prompt is presented at a time. The wake-up slot holds one pending wake-up;
// more between two passes cause one extra pass.
//
// Waits poll the service every 50 ms on the caller's task, each pause a
// timeout on the timer service; Close ends every wait ("ENDPOINT_STOPPED") and
// the presentation in progress (its context ends), then joins the loop.
//
// Locks: the loop's own mutex guards only its wake-up flags and is never held
// across a call out. Calls hold no lock and keep no state between calls.
//
//   auto ep = cspstartendpoint::New(base::Context::Background(), service, &bridge);
//   auto r = (*ep)->CallContext(ctx, handle, "operation_wait", args, key, now, deadline, false);
//   (*ep)->Close();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "base/wall_time.h"
#include "companion/cspstartapi/service.h"
#include "companion/cspstartendpoint/presenter.h"

namespace cspstartendpoint {

inline const base::FixedError ErrDependencies{
    "external Companion start endpoint dependencies required"};
inline const base::FixedError ErrExternalRefRequired{
    "external Companion-start operation_ref required"};

inline constexpr std::string_view kOperationStart = "mobile_companion_start";
inline constexpr std::string_view kOperationStatus = "operation_status";
inline constexpr std::string_view kOperationWait = "operation_wait";
inline constexpr std::string_view kOperationCancel = "operation_cancel";
inline constexpr std::string_view kExternalPrefix = "cstart_";
inline constexpr std::string_view kStatusURLPrefix = "/v1/operations/";
inline constexpr std::size_t kMaxArgumentBytes = 65536;
inline constexpr std::int64_t kMaxWaitMS = 30000;
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::seconds kPromptTick{1};
inline constexpr std::chrono::seconds kDefaultDeadline{30};

inline constexpr std::string_view kEffectNotExecuted = "not_executed";
inline constexpr std::string_view kEffectUnknown = "unknown";

struct APIError {
  std::string Code;
  std::string Message;
  bool Retryable = false;
  std::string Effect;
  friend bool operator==(const APIError&, const APIError&) = default;
};

// The endpoint's answer.
struct Result {
  std::string State;         // "accepted", "completed", "cancelled", "failed"
  std::string OperationRef;  // "cstart_..."
  std::string StatusURL;     // "/v1/operations/cstart_..."
  std::string Result;        // the status object, raw JSON
  std::optional<APIError> Error;
  std::string Effect;
};

struct ResultWithAdmission {
  cspstartendpoint::Result Result;
  // True only when the start service took over the lease.
  bool AdmissionKept = false;
};

class Endpoint {
 public:
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Dispatches one call. `ctx` null: "CALL_INVALID". `now` zero: the
  // endpoint's clock. `deadlineGiven`: the caller gave the deadline itself.
  ResultWithAdmission CallContextWithAdmission(const base::Context* ctx,
                                               const cspstartapi::AttachmentHandle& handle,
                                               std::string_view operation,
                                               std::string_view arguments,
                                               std::string_view idempotencyKey, base::WallTime now,
                                               base::WallTime deadline, bool deadlineGiven,
                                               cspstartrequest::AdmissionLease lease);
  Result CallContext(const base::Context* ctx, const cspstartapi::AttachmentHandle& handle,
                     std::string_view operation, std::string_view arguments,
                     std::string_view idempotencyKey, base::WallTime now, base::WallTime deadline,
                     bool deadlineGiven);
  // With the endpoint's own context and a deadline of now + 30 s.
  Result Call(const cspstartapi::AttachmentHandle& handle, std::string_view operation,
              std::string_view arguments, std::string_view idempotencyKey, base::WallTime now);

  // Whether the call belongs here: "mobile_companion_start" always; the
  // three operation calls when their "operation_ref" begins "cstart_" (other
  // members ignored; any decoding failure: not claimed).
  static bool ClaimsOperation(std::string_view operation, std::string_view arguments);

  // Cancels the endpoint's context and waits for the prompt loop to end. Once.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Endpoint>> NewWithClocks(const base::Context& ctx,
                                                               cspstartapi::Service* service,
                                                               Presenter* presenter,
                                                               const base::WallClock& wall,
                                                               base::ContinuousClock& continuous);
  Endpoint(const base::Context& ctx, cspstartapi::Service& service, Presenter& presenter,
           const base::WallClock& wall, base::ContinuousClock& continuous);

  struct Loop;

  void run();
  void presentPending();
  void signal();

  ResultWithAdmission start(const cspstartapi::AttachmentHandle& handle, std::string_view arguments,
                            std::string_view key, base::WallTime now, base::WallTime deadline,
                            bool deadlineGiven, cspstartrequest::AdmissionLease lease);
  Result status(const cspstartapi::AttachmentHandle& handle, std::string_view arguments,
                base::WallTime now);
  Result cancel(const cspstartapi::AttachmentHandle& handle, std::string_view arguments,
                base::WallTime now);
  Result wait(const base::Context& ctx, const cspstartapi::AttachmentHandle& handle,
              std::string_view arguments, base::WallTime now, base::WallTime deadline);

  cspstartapi::Service& service_;
  Presenter& presenter_;
  const base::WallClock& wall_;
  base::ContinuousClock& continuous_;
  base::CancelableContext lifetime_;

  // Shared with the timer and end callbacks, which may outlive a call of Close.
  std::shared_ptr<Loop> loopState_;
  base::ContextCallback onEnd_;
  std::once_flag closeOnce_;
  std::thread loop_;
};

// The endpoint over `service` and `presenter` (both borrowed, outliving it),
// living until `ctx` ends or Close, on the system clocks. ErrDependencies when
// one is missing.
base::Result<std::unique_ptr<Endpoint>> New(const base::Context& ctx, cspstartapi::Service* service,
                                            Presenter* presenter);
base::Result<std::unique_ptr<Endpoint>> NewWithClocks(const base::Context& ctx,
                                                      cspstartapi::Service* service,
                                                      Presenter* presenter,
                                                      const base::WallClock& wall,
                                                      base::ContinuousClock& continuous);

// ---- Pieces shared with the tests -----------------------------------------------------

// The start options of a "mobile_companion_start" call: read strictly,
// "automatic" as "auto", capabilities sorted, the required members present.
// On failure `message` holds the agent-facing text.
base::Result<cspstartrequest::Options> parseStartOptions(std::string_view arguments,
                                                         std::string& message);

struct ParsedOperation {
  std::string Ref;  // internal ("op_...")
  std::int64_t WaitMS = 0;
};
// {"operation_ref"} or, with `allowWait`, {"operation_ref", "wait_ms"}.
base::Result<ParsedOperation> parseOperationArguments(std::string_view arguments, bool allowWait,
                                                      std::string& message);

// "op_X" -> "cstart_X". ParseOperationRef's error.
base::Result<std::string> externalOperationRef(std::string_view internal);
// "cstart_X" -> "op_X". ErrExternalRefRequired; ParseOperationRef's.
base::Result<std::string> internalOperationRef(std::string_view external);
// The text of `err` when it is 1 to 64 bytes without blank, tab, CR or LF;
// otherwise `fallback`.
std::string errorCode(const base::Error& err, std::string_view fallback);

}  // namespace cspstartendpoint
