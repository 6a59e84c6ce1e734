// The canonical agent call and result: the two records every agent-facing
// front hands to the agent call service and gets back, and that operation
// interceptors exchange with it, with their JSON forms and the interfaces the
// service meets the endpoint transport and the interceptors through.
//
// JSON forms (WriteCall, WriteResult): record members in declared order, map
// members in ascending byte order of their names, through the application
// layer's general writer (cspapplication/writer.h): strings escape "<", ">",
// "&", U+2028 and U+2029, raw values are written compact. "retryable" is
// always written, "details" is left out when empty, an optional boolean is
// written when present (also false), lists are written [] and never null, and
// the in-memory bindings of a call are never written. A raw value must read as
// bounded JSON (cspapplication::parseJSON); otherwise the writer fails rather
// than produce a document that does not parse.
//
//   linkapi::Result r;
//   r.RequestID = "r-1";
//   r.State = "failed";
//   r.Error = linkapi::APIError{"DENIED", "no", false, "not_executed", {}};
//   auto json = linkapi::WriteResult(r);
//   // {"request_id":"r-1","state":"failed","error":{"code":"DENIED",...}}
//
// Plain values; all functions are pure and safe on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace linkapi {

inline constexpr std::string_view kStateAccepted = "accepted";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

inline constexpr std::string_view kEffectNotExecuted = "not_executed";
inline constexpr std::string_view kEffectExecuted = "executed";
inline constexpr std::string_view kEffectUnknown = "unknown";

// The clearable context fields, in the order they are always listed.
inline constexpr std::array<std::string_view, 4> kClearableContextFields = {
    "active_window", "input", "screen", "windows"};

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The authoritative binding of a call that came over an application channel.
struct ApplicationBinding {
  std::array<std::uint8_t, 32> AttachmentID{};
  std::uint64_t GrantVersion = 0;
  std::array<std::uint8_t, 32> EffectiveGrantHash{};
  std::array<std::uint8_t, 16> BootGeneration{};
  std::array<std::uint8_t, 32> ChannelSlotID{};
  std::uint64_t ChannelGeneration = 0;
  std::array<std::uint8_t, 32> CanonicalRequestDigest{};
  SystemTime DeadlineAt{};
  std::string DeadlineKind;  // "accept_by", "execute_by" or "controller_wait_until"
  bool ExplicitDeadline = false;
  bool ExpiredStartRetryOnly = false;
};

struct OperationRegistryBinding {
  std::string Endpoint;  // the operation's catalog endpoint
  std::uint64_t RegistryVersion = 0;
  std::array<std::uint8_t, 32> RegistryDigest{};
};

struct CallDeadline {
  SystemTime At{};
  bool Explicit = false;  // false: the service's default
};

struct Call {
  std::string RequestID;
  std::string Operation;
  std::string Arguments;  // raw JSON, exactly as received
  std::string Deadline;   // RFC 3339; empty: the default deadline
  std::string IdempotencyKey;
  std::string ExpectedMobileCompanionBinding;                             // never written
  std::shared_ptr<const linkapi::ApplicationBinding> ApplicationBinding;  // never written
};

struct APIError {
  std::string Code;  // UPPER_SNAKE
  std::string Message;
  bool Retryable = false;
  std::string Effect;
  std::map<std::string, std::string> Details;  // raw JSON values by name
};

struct Evidence {
  std::string Kind;
  std::string ObservedAt;  // FormatTime
  std::string Source;
};

struct ContextDelta {
  std::uint64_t StateRevision = 0;
  std::string ObservedAt;  // FormatTime
  // Raw JSON values by name; absent: no input reported, empty: the input is
  // now the empty object.
  std::optional<std::map<std::string, std::string>> Input;
  std::string ActiveWindow;  // raw JSON
  std::string Windows;       // raw JSON
  std::string Screen;        // raw JSON
  std::optional<bool> TransportChanged;
  std::optional<bool> PermissionChanged;
  std::string Endpoint;  // "mobile" or "companion"
  std::string Route;     // "direct" or "via_mobile"
  std::vector<std::string> Cleared;
};

struct Result {
  std::string RequestID;
  std::string State;
  std::string Result;  // raw JSON
  std::optional<APIError> Error;
  std::optional<linkapi::Evidence> Evidence;
  std::optional<ContextDelta> Context;
  std::string Effect;
  std::string OperationRef;
  std::string StatusURL;
};

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros (and a bare
// point) dropped: 2026-01-02T03:04:05.12Z.
std::string FormatTime(SystemTime t);

base::Result<std::string> WriteCall(const Call& call);
base::Result<std::string> WriteResult(const Result& result);
base::Result<std::string> WriteAPIError(const APIError& error);
base::Result<std::string> WriteContextDelta(const ContextDelta& delta);

inline const base::FixedError ErrRawJSONRejected{"link API raw JSON value rejected"};

// Reads a document WriteResult wrote back into its record (the application
// layer's strict payload decoding: bounded I-JSON, unknown members refused,
// names matched ignoring letter case). WriteResult of the result gives the
// same bytes again. Errors: the bounded reader's, or
// cspwire::ErrJSONObjectRequired.
base::Result<Result> ReadResult(std::string_view json);

// The transport to the endpoint. An error that is, or wraps, the context's
// cancellation or deadline is read as "outcome unknown".
class Caller {
 public:
  virtual ~Caller() = default;
  virtual base::Result<std::string> Call(const base::Context& ctx, std::string_view requestID,
                                         std::string_view category, SystemTime deadline,
                                         std::string_view request) = 0;
};

struct InterceptResult {
  linkapi::Result Result;
  bool Claimed = false;  // false: not this interceptor's call; Result is ignored
};

class OperationInterceptor {
 public:
  virtual ~OperationInterceptor() = default;
  virtual InterceptResult Intercept(const base::Context& ctx, const Call& call, SystemTime now,
                                    const CallDeadline& deadline) = 0;
};

// The side effect tied to one response delivery: Commit after delivery, Abort
// otherwise.
class ResponseDeliveryCommit {
 public:
  virtual ~ResponseDeliveryCommit() = default;
  virtual void Abort() = 0;
  virtual base::Error Commit() = 0;
};

// Optional second face of an interceptor; a null commit means nothing is tied
// to the delivery.
class ResponseDeliveryPreparer {
 public:
  virtual ~ResponseDeliveryPreparer() = default;
  virtual base::Result<std::unique_ptr<ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, const Call& call, std::string_view response) = 0;
};

// Optional third face of an interceptor.
class ChannelLifecycleObserver {
 public:
  virtual ~ChannelLifecycleObserver() = default;
  virtual void ChannelClosed(const ApplicationBinding& binding) = 0;
};

// An admission lease travelling with a call.
class OperationAdmission {
 public:
  virtual ~OperationAdmission() = default;
  virtual void Release() = 0;
};

}  // namespace linkapi
