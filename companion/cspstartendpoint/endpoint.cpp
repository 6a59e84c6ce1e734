#include "companion/cspstartendpoint/endpoint.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/sync.h"
#include "companion/cspapplication/writer.h"
#include "companion/cspstartrequest/records.h"
#include "companion/cspwire/json.h"

namespace cspstartendpoint {

namespace {

using cspstartapi::Record;

// ---- Arguments --------------------------------------------------------------------------

struct startArguments {
  std::string platform;
  bool console_start = false;
  bool ocr_layout_detection = false;
  std::string artifact_source;
  std::string return_profile;
  std::string target_network;
  bool internet_sharing = false;
  std::string authorization_mode;
  std::optional<std::vector<std::string>> capabilities;
  std::uint64_t lifetime_seconds = 0;
  bool keep_mobile_connected = false;

  static constexpr std::string_view kNames[] = {
      "platform",       "console_start",    "ocr_layout_detection", "artifact_source",
      "return_profile", "target_network",   "internet_sharing",     "authorization_mode",
      "capabilities",   "lifetime_seconds", "keep_mobile_connected"};

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&startArguments::platform>("platform"),
        JSONMember<&startArguments::console_start>("console_start"),
        JSONMember<&startArguments::ocr_layout_detection>("ocr_layout_detection"),
        JSONMember<&startArguments::artifact_source>("artifact_source"),
        JSONMember<&startArguments::return_profile>("return_profile"),
        JSONMember<&startArguments::target_network>("target_network"),
        JSONMember<&startArguments::internet_sharing>("internet_sharing"),
        JSONMember<&startArguments::authorization_mode>("authorization_mode"),
        JSONMember<&startArguments::capabilities>("capabilities"),
        JSONMember<&startArguments::lifetime_seconds>("lifetime_seconds"),
        JSONMember<&startArguments::keep_mobile_connected>("keep_mobile_connected"));
  }
};

struct operationArguments {
  std::string operation_ref;
  std::optional<std::int64_t> wait_ms;

  static constexpr std::string_view kNames[] = {"operation_ref", "wait_ms"};

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&operationArguments::operation_ref>("operation_ref"),
                                JSONMember<&operationArguments::wait_ms>("wait_ms"));
  }
};

struct claimedReference {
  std::string operation_ref;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&claimedReference::operation_ref>("operation_ref"));
  }
};

// One object of 1 to 64 KiB, no duplicate members, names exactly the target's
// (the shared reader alone would also match names that differ in letter case).
template <typename T>
bool strictJSON(std::string_view arguments, T& target) {
  if (arguments.empty() || arguments.size() > kMaxArgumentBytes) return false;
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObject(arguments, kMaxArgumentBytes, members)) return false;
  for (const auto& [name, value] : members) {
    if (std::find(std::begin(T::kNames), std::end(T::kNames), name) == std::end(T::kNames)) {
      return false;
    }
  }
  return !cspwire::DecodeJSONObject(arguments, kMaxArgumentBytes, target);
}

// ---- Answers ------------------------------------------------------------------------------

Result failure(std::string_view code, std::string_view message,
               std::string_view effect = kEffectNotExecuted) {
  Result r;
  r.State = "failed";
  r.Effect = std::string(kEffectNotExecuted);
  r.Error = APIError{std::string(code), std::string(message), false, std::string(effect)};
  return r;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string optionsJSON(const cspstartrequest::Options& o) {
  cspapplication::JSONObjectWriter w;
  w.String("platform", o.TargetOS);
  w.Bool("console_start", o.ConsoleStart);
  w.Bool("ocr_layout_detection", o.OCRLayoutDetection);
  w.String("artifact_source", o.ArtifactSource);
  w.String("return_profile", o.ReturnProfile);
  w.String("target_network", o.TargetNetwork);
  w.Bool("internet_sharing", o.InternetSharing);
  w.String("authorization_mode", o.AuthorizationMode);
  std::string caps = "[";
  if (o.Capabilities) {
    for (std::size_t i = 0; i < o.Capabilities->size(); ++i) {
      if (i) caps += ",";
      cspapplication::AppendJSONString(caps, (*o.Capabilities)[i]);
    }
  }
  caps += "]";
  w.Value("capabilities", caps);
  w.Uint("lifetime_seconds", o.LifetimeSeconds);
  w.Bool("keep_mobile_connected", o.KeepMobileConnected);
  return w.Finish();
}

std::string statusObject(const Record& r) {
  cspapplication::JSONObjectWriter w;
  w.String("state", lower(r.State));
  w.Uint("version", r.Version);
  w.Uint("updated_at_unix_ms", r.UpdatedAtMS);
  if (!r.FailureCode.empty()) w.String("code", r.FailureCode);
  if (r.HasEffective) w.Value("effective", optionsJSON(r.Effective));
  return w.Finish();
}

std::string recordEffect(const Record& r) {
  bool started =
      r.State == cspstartrequest::kStarting || r.State == cspstartrequest::kOutcomeUnknown;
  for (const auto& e : r.Events) started = started || e.State == cspstartrequest::kStarting;
  return std::string(started ? kEffectUnknown : kEffectNotExecuted);
}

Result recordResult(std::string_view internalRef, const Record& r) {
  auto external = externalOperationRef(internalRef);
  if (!external) return failure("OPERATION_UNAVAILABLE", "operation status is unavailable");
  const std::string effect = recordEffect(r);
  Result out;
  const auto& s = r.State;
  if (s == cspstartrequest::kAwaitingUser || s == cspstartrequest::kApproved ||
      s == cspstartrequest::kStarting) {
    out.State = "accepted";
    out.OperationRef = *external;
    out.StatusURL = std::string(kStatusURLPrefix) + *external;
    out.Result = statusObject(r);
    out.Effect = effect;
  } else if (s == cspstartrequest::kConnected) {
    out.State = "completed";
    out.Result = statusObject(r);
  } else if (s == cspstartrequest::kCancelled) {
    out.State = "cancelled";
    out.Result = statusObject(r);
    out.Effect = effect;
  } else if (s == cspstartrequest::kRejected || s == cspstartrequest::kDenied ||
             s == cspstartrequest::kExpired || s == cspstartrequest::kFailed ||
             s == cspstartrequest::kOutcomeUnknown) {
    out.State = "failed";
    out.Error = APIError{r.FailureCode.empty() ? "START_OPERATION_FAILED" : r.FailureCode,
                         "Companion start operation did not complete", false, effect};
  } else {
    out.State = "failed";
    out.Error = APIError{"START_STATE_INVALID", "Companion start state was invalid", false,
                         std::string(kEffectUnknown)};
  }
  return out;
}

std::optional<cspstartrequest::IdempotencyKey> parseIdempotencyKey(std::string_view text) {
  auto bytes = base::DecodeBase64urlStrict(text, 32);
  if (!bytes || bytes->size() != 32 || base::EncodeBase64url(*bytes) != text) return std::nullopt;
  cspstartrequest::IdempotencyKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

// ---- Arguments ---------------------------------------------------------------------------

base::Result<cspstartrequest::Options> parseStartOptions(std::string_view arguments,
                                                         std::string& message) {
  startArguments a;
  if (!strictJSON(arguments, a)) {
    message = "canonical start options required";
    return base::Fail(message);
  }
  if (a.platform.empty() || a.artifact_source.empty() || a.return_profile.empty() ||
      a.authorization_mode.empty() || !a.capabilities || a.capabilities->empty()) {
    message = "complete start options required";
    return base::Fail(message);
  }
  cspstartrequest::Options o;
  o.TargetOS = a.platform == "automatic" ? "auto" : a.platform;
  o.ConsoleStart = a.console_start;
  o.OCRLayoutDetection = a.ocr_layout_detection;
  o.ArtifactSource = a.artifact_source;
  o.ReturnProfile = a.return_profile;
  o.TargetNetwork = a.target_network;
  o.InternetSharing = a.internet_sharing;
  o.AuthorizationMode = a.authorization_mode;
  o.Capabilities = *a.capabilities;
  std::sort(o.Capabilities->begin(), o.Capabilities->end());
  o.LifetimeSeconds = a.lifetime_seconds;
  o.KeepMobileConnected = a.keep_mobile_connected;
  return o;
}

base::Result<ParsedOperation> parseOperationArguments(std::string_view arguments, bool allowWait,
                                                      std::string& message) {
  operationArguments a;
  if (!strictJSON(arguments, a) || a.operation_ref.empty()) {
    message = "operation_ref required";
    return base::Fail(message);
  }
  auto internal = internalOperationRef(a.operation_ref);
  if (!internal) {
    message = "canonical operation_ref required";
    return base::Fail(message);
  }
  ParsedOperation out{*internal, 0};
  if (!allowWait) {
    if (a.wait_ms) {
      message = "wait_ms is unavailable";
      return base::Fail(message);
    }
    return out;
  }
  if (!a.wait_ms || *a.wait_ms < 0 || *a.wait_ms > kMaxWaitMS) {
    message = "bounded wait_ms required";
    return base::Fail(message);
  }
  out.WaitMS = *a.wait_ms;
  return out;
}

// ---- References and codes -----------------------------------------------------------------

base::Result<std::string> externalOperationRef(std::string_view internal) {
  auto id = cspstartrequest::ParseOperationRef(internal);
  if (!id) return base::Fail(id.error());
  return std::string(kExternalPrefix) + id->String().substr(3);
}

base::Result<std::string> internalOperationRef(std::string_view external) {
  if (external.size() <= 6 || !external.starts_with(kExternalPrefix)) {
    return base::Fail(ErrExternalRefRequired);
  }
  std::string internal = "op_" + std::string(external.substr(kExternalPrefix.size()));
  if (auto id = cspstartrequest::ParseOperationRef(internal); !id) return base::Fail(id.error());
  return internal;
}

std::string errorCode(const base::Error& err, std::string_view fallback) {
  const std::string text = err.Message();
  if (text.empty() || text.size() > 64 || text.find_first_of(" \t\r\n") != std::string::npos) {
    return std::string(fallback);
  }
  return text;
}

// ---- Construction and the prompt loop -----------------------------------------------------

struct Endpoint::Loop {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  bool ticked = false;
  bool ended = false;
  base::Timer tick;

  // Arms the next tick; the callback only flips a flag.
  static void Arm(const std::shared_ptr<Loop>& loop, base::ContinuousClock& clock) {
    std::weak_ptr<Loop> weak = loop;
    base::Timer t = clock.Timers().After(kPromptTick, [weak, &clock] {
      auto l = weak.lock();
      if (!l) return;
      {
        std::lock_guard lock(l->mu);
        if (l->ended) return;
        l->ticked = true;
      }
      l->cv.notify_one();
      Arm(l, clock);
    });
    std::lock_guard lock(loop->mu);
    if (loop->ended) {
      t.Stop();
      return;
    }
    loop->tick = t;
  }
  void End() {
    base::Timer t;
    {
      std::lock_guard lock(mu);
      ended = true;
      t = tick;
    }
    t.Stop();
    cv.notify_one();
  }
};

base::Result<std::unique_ptr<Endpoint>> New(const base::Context& ctx, cspstartapi::Service* service,
                                            Presenter* presenter) {
  return NewWithClocks(ctx, service, presenter, base::SystemWallClock(),
                       base::SystemContinuousClock());
}

base::Result<std::unique_ptr<Endpoint>> NewWithClocks(const base::Context& ctx,
                                                      cspstartapi::Service* service,
                                                      Presenter* presenter,
                                                      const base::WallClock& wall,
                                                      base::ContinuousClock& continuous) {
  if (service == nullptr || presenter == nullptr) return base::Fail(ErrDependencies);
  return std::unique_ptr<Endpoint>(new Endpoint(ctx, *service, *presenter, wall, continuous));
}

Endpoint::Endpoint(const base::Context& ctx, cspstartapi::Service& service, Presenter& presenter,
                   const base::WallClock& wall, base::ContinuousClock& continuous)
    : service_(service),
      presenter_(presenter),
      wall_(wall),
      continuous_(continuous),
      lifetime_(base::WithCancel(ctx)),
      loopState_(std::make_shared<Loop>()) {
  std::weak_ptr<Loop> weak = loopState_;
  onEnd_ = lifetime_.ctx.OnEnd([weak] {
    if (auto l = weak.lock()) l->End();
  });
  if (lifetime_.ctx.Done()) loopState_->End();
  loop_ = std::thread([this] { run(); });
}

Endpoint::~Endpoint() { Close(); }

void Endpoint::Close() {
  std::call_once(closeOnce_, [this] {
    lifetime_.cancel();
    loopState_->End();
    if (loop_.joinable()) loop_.join();
    onEnd_.Detach();
  });
}

void Endpoint::signal() {
  {
    std::lock_guard lock(loopState_->mu);
    loopState_->woken = true;
  }
  loopState_->cv.notify_one();
}

void Endpoint::run() {
  Loop::Arm(loopState_, continuous_);
  for (;;) {
    {
      std::unique_lock lock(loopState_->mu);
      loopState_->cv.wait(
          lock, [&] { return loopState_->ended || loopState_->woken || loopState_->ticked; });
      if (loopState_->ended) break;
      loopState_->woken = false;
      loopState_->ticked = false;
    }
    presentPending();
  }
}

void Endpoint::presentPending() {
  auto prompts = service_.PendingLocal(wall_.Now());
  if (!prompts) return;
  for (const auto& prompt : *prompts) {
    if (lifetime_.ctx.Done()) return;
    (void)presenter_.Present(lifetime_.ctx, prompt);
  }
}

// ---- Dispatch ------------------------------------------------------------------------------

ResultWithAdmission Endpoint::CallContextWithAdmission(
    const base::Context* ctx, const cspstartapi::AttachmentHandle& handle,
    std::string_view operation, std::string_view arguments, std::string_view idempotencyKey,
    base::WallTime now, base::WallTime deadline, bool deadlineGiven,
    cspstartrequest::AdmissionLease lease) {
  if (ctx == nullptr) return {failure("CALL_INVALID", "call context is required")};
  if (ctx->Done()) return {failure("CALL_CANCELLED", "call was cancelled before dispatch")};
  if (now.IsZero()) now = wall_.Now();
  if (deadline.IsZero()) return {failure("DEADLINE_INVALID", "call deadline has expired")};
  if (!(deadline > now) && operation != kOperationStart) {
    return {failure("DEADLINE_INVALID", "call deadline has expired")};
  }
  if (operation == kOperationWait) return {wait(*ctx, handle, arguments, now, deadline)};
  if (operation == kOperationCancel) return {cancel(handle, arguments, now)};
  if (operation == kOperationStatus) return {status(handle, arguments, now)};
  if (operation == kOperationStart) {
    return start(handle, arguments, idempotencyKey, now, deadline, deadlineGiven, std::move(lease));
  }
  return {failure("OPERATION_UNAVAILABLE", "external start operation is unavailable")};
}

Result Endpoint::CallContext(const base::Context* ctx, const cspstartapi::AttachmentHandle& handle,
                             std::string_view operation, std::string_view arguments,
                             std::string_view idempotencyKey, base::WallTime now,
                             base::WallTime deadline, bool deadlineGiven) {
  return CallContextWithAdmission(ctx, handle, operation, arguments, idempotencyKey, now, deadline,
                                  deadlineGiven, nullptr)
      .Result;
}

Result Endpoint::Call(const cspstartapi::AttachmentHandle& handle, std::string_view operation,
                      std::string_view arguments, std::string_view idempotencyKey,
                      base::WallTime now) {
  if (now.IsZero()) now = wall_.Now();
  auto deadline = now.Add(kDefaultDeadline);
  return CallContext(&lifetime_.ctx, handle, operation, arguments, idempotencyKey, now,
                     deadline ? *deadline : base::WallTime(), false);
}

bool Endpoint::ClaimsOperation(std::string_view operation, std::string_view arguments) {
  if (operation == kOperationStart) return true;
  if (operation != kOperationStatus && operation != kOperationWait &&
      operation != kOperationCancel) {
    return false;
  }
  if (arguments.empty() || arguments.size() > kMaxArgumentBytes) return false;
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObject(arguments, kMaxArgumentBytes, members)) return false;
  auto it = members.find("operation_ref");
  if (it == members.end()) return false;
  claimedReference ref;
  if (cspwire::DecodeJSONObject("{\"operation_ref\":" + it->second.Text + "}", kMaxArgumentBytes,
                                ref)) {
    return false;
  }
  return ref.operation_ref.size() >= kExternalPrefix.size() &&
         ref.operation_ref.starts_with(kExternalPrefix);
}

ResultWithAdmission Endpoint::start(const cspstartapi::AttachmentHandle& handle,
                                    std::string_view arguments, std::string_view keyText,
                                    base::WallTime now, base::WallTime deadline, bool deadlineGiven,
                                    cspstartrequest::AdmissionLease lease) {
  auto key = parseIdempotencyKey(keyText);
  if (!key) {
    return {failure("IDEMPOTENCY_KEY_REQUIRED", "canonical 256-bit idempotency_key required")};
  }
  std::string message;
  auto o = parseStartOptions(arguments, message);
  if (!o) return {failure("ARGUMENTS_INVALID", message)};

  auto accepted = service_.RequestStartUntilWithAdmission(handle, *key, *o, deadline, deadlineGiven,
                                                          std::move(lease), now);
  if (!accepted) {
    return {failure(errorCode(accepted.error(), "START_REQUEST_REJECTED"),
                    "Companion start request was rejected")};
  }
  const bool kept = accepted->AdmissionKept;
  auto external = externalOperationRef(accepted->Accepted.OperationRef);
  if (!external) {
    return {failure("START_REQUEST_REJECTED", "Companion start reference was rejected"), kept};
  }
  if (accepted->Accepted.Duplicate) {
    return {recordResult(accepted->Accepted.OperationRef, accepted->Accepted.Current), kept};
  }
  signal();
  Result r;
  r.State = "accepted";
  r.OperationRef = *external;
  r.StatusURL = std::string(kStatusURLPrefix) + *external;
  r.Effect = std::string(kEffectNotExecuted);
  return {r, kept};
}

Result Endpoint::status(const cspstartapi::AttachmentHandle& handle, std::string_view arguments,
                        base::WallTime now) {
  std::string message;
  auto parsed = parseOperationArguments(arguments, false, message);
  if (!parsed) return failure("ARGUMENTS_INVALID", message);
  auto r = service_.Status(handle, parsed->Ref, now);
  if (!r) return failure("OPERATION_UNAVAILABLE", "operation status is unavailable");
  return recordResult(parsed->Ref, *r);
}

Result Endpoint::cancel(const cspstartapi::AttachmentHandle& handle, std::string_view arguments,
                        base::WallTime now) {
  std::string message;
  auto parsed = parseOperationArguments(arguments, false, message);
  if (!parsed) return failure("ARGUMENTS_INVALID", message);
  auto r = service_.Cancel(handle, parsed->Ref, now);
  if (!r) return failure("OPERATION_CANCEL_REJECTED", "operation cancellation was rejected");
  return recordResult(parsed->Ref, *r);
}

Result Endpoint::wait(const base::Context& ctx, const cspstartapi::AttachmentHandle& handle,
                      std::string_view arguments, base::WallTime now, base::WallTime deadline) {
  std::string message;
  auto parsed = parseOperationArguments(arguments, true, message);
  if (!parsed) return failure("ARGUMENTS_INVALID", message);
  auto byWait = now.Add(std::chrono::milliseconds(parsed->WaitMS));
  const base::WallTime limit = cspstartapi::minimumTime(byWait ? *byWait : deadline, deadline);

  // Ends with the call or with the endpoint; each pause is a timeout on the
  // timer service, so no thread sleeps.
  struct waitScope {
    base::CancelableContext ctx;
    base::ContextLink link;
    ~waitScope() {
      link.Undo();
      ctx.cancel();
    }
  } waiting{base::WithCancel(ctx), {}};
  waiting.link = waiting.ctx.cancel.Link(lifetime_.ctx);
  const base::Signal never;
  for (;;) {
    auto r = service_.Status(handle, parsed->Ref, wall_.Now());
    if (!r) return failure("OPERATION_UNAVAILABLE", "operation status is unavailable");
    if (cspstartrequest::terminalState(r->State) || parsed->WaitMS == 0 || !(wall_.Now() < limit)) {
      return recordResult(parsed->Ref, *r);
    }
    auto pause = base::WithTimeout(waiting.ctx.ctx, kPollInterval, continuous_);
    (void)never.Wait(pause.ctx);
    pause.cancel();
    if (lifetime_.ctx.Done()) return failure("ENDPOINT_STOPPED", "operation wait stopped");
    if (ctx.Done()) return failure("CALL_CANCELLED", "operation wait was cancelled");
  }
}

}  // namespace cspstartendpoint
