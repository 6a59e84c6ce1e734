#include "companion/linkapi/service.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "base/ct.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/writer.h"
#include "companion/linkapi/native.h"

namespace linkapi {
namespace {

constexpr std::array<std::string_view, 6> kCoreCatalogs = {"session", "catalog",  "operation",
                                                           "context", "artifact", "input.safety"};
constexpr std::array<std::string_view, 2> kEndpointPrefixes = {"companion.", "mobile."};

bool zero(SystemTime t) { return t == SystemTime{}; }

Result failed(std::string_view requestID, std::string_view code, std::string_view message,
              bool retryable = false, std::string_view effect = kEffectNotExecuted) {
  Result r;
  r.RequestID = std::string(requestID);
  r.State = std::string(kStateFailed);
  r.Error = APIError{std::string(code), std::string(message), retryable, std::string(effect), {}};
  return r;
}

constexpr std::string_view kTimeUnavailable =
    "authenticated time reference unavailable; request was not sent";
constexpr std::string_view kDeadlineText =
    "deadline must be a valid time no more than five minutes ahead";
constexpr std::string_view kBindingRejected = "authoritative Link application binding rejected";
constexpr std::string_view kDeadlineNotCurrent = "deadline is no longer current";

bool digits(std::string_view t, std::size_t at, std::size_t n, int& out) {
  if (at + n > t.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

// RFC 3339 with an optional fraction of up to nine digits and "Z" or an offset.
std::optional<SystemTime> parseTime(std::string_view t) {
  int year, month, day, hour, minute, second;
  if (t.size() < 20 || !digits(t, 0, 4, year) || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second))
    return std::nullopt;
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                      std::chrono::day(unsigned(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t fraction = 0;
  if (t[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    const std::size_t n = pos - start;
    if (n == 0 || n > 9) return std::nullopt;
    for (std::size_t i = 0; i < 9; ++i) fraction = fraction * 10 + (i < n ? t[start + i] - '0' : 0);
  }
  std::string_view zone = t.substr(pos);
  std::int64_t offsetMinutes = 0;
  if (zone != "Z" && zone != "z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  SystemTime out = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) +
                   nanoseconds(fraction) - minutes(offsetMinutes);
  return out;
}

// A deadline of the caller's own, or the default.
base::Result<std::pair<SystemTime, bool>> parseDeadlineAt(std::string_view text, SystemTime now) {
  if (text.empty()) return std::pair{now + kDefaultCallDeadline, false};
  auto at = parseTime(text);
  if (!at || *at > now + kMaxCallDeadline) return base::Fail(kDeadlineText);
  return std::pair{*at, true};
}

SystemTime system(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms) return SystemTime{};
  return SystemTime(std::chrono::milliseconds(*ms));
}

struct admissionRecord {
  std::shared_ptr<OperationAdmission> lease;
  std::atomic<bool> claimed{false};
  std::atomic<bool> retained{false};
};

const base::ContextKey<std::shared_ptr<admissionRecord>> operationAdmissionContextKey{
    "linkapi operation admission"};

// A supervisor lease seen as the call's admission.
class supervisorAdmission final : public OperationAdmission {
 public:
  explicit supervisorAdmission(std::shared_ptr<attachsupervisor::OperationAdmissionLease> lease)
      : lease_(std::move(lease)) {}
  void Release() override { lease_->Release(); }

 private:
  std::shared_ptr<attachsupervisor::OperationAdmissionLease> lease_;
};

// Runs `fn` when the scope ends.
template <typename F>
struct atExit {
  F fn;
  ~atExit() { fn(); }
};

}  // namespace

std::map<std::string, bool> grantsFor(const agentapi::Registry& registry,
                                      const std::vector<std::string>& capabilities) {
  std::set<std::string, std::less<>> named(kCoreCatalogs.begin(), kCoreCatalogs.end());
  // Unprefixed names reached through a prefixed capability, by that prefix:
  // they grant only catalogs of the same prefix or of none.
  std::map<std::string_view, std::set<std::string, std::less<>>> viaPrefix;
  std::set<std::string, std::less<>> listed;
  for (const std::string& c : capabilities) {
    named.insert(c);
    listed.insert(c);
    for (std::string_view prefix : kEndpointPrefixes)
      if (c.starts_with(prefix)) viaPrefix[prefix].insert(c.substr(prefix.size()));
  }
  std::map<std::string, bool> grants;
  for (const agentapi::Operation& op : registry.Operations) {
    std::string_view id = op.Catalog;
    std::string_view catalogPrefix;
    for (std::string_view prefix : kEndpointPrefixes) {
      if (id.starts_with(prefix) && id.size() > prefix.size()) {
        catalogPrefix = prefix;
        id.remove_prefix(prefix.size());
        break;
      }
    }
    std::string name(id == "process" ? "processes" : id);
    bool granted = named.contains(name) || listed.contains(op.Capability);
    for (const auto& [prefix, names] : viaPrefix)
      if ((catalogPrefix.empty() || catalogPrefix == prefix) && names.contains(name))
        granted = true;
    if (granted) grants[op.Capability] = true;
  }
  return grants;
}

std::optional<ClaimedAdmission> ClaimOperationAdmission(const base::Context& ctx) {
  const std::shared_ptr<admissionRecord>* found = ctx.Value(operationAdmissionContextKey);
  if (!found || !*found || !(*found)->lease) return std::nullopt;
  std::shared_ptr<admissionRecord> record = *found;
  bool expected = false;
  if (!record->claimed.compare_exchange_strong(expected, true)) return std::nullopt;
  return ClaimedAdmission{record->lease, [record](bool retain) {
                            if (retain) record->retained.store(true);
                          }};
}

base::Result<std::shared_ptr<Service>> newServiceWithClock(ServiceConfig config, Clock clock) {
  if (!clock) return base::Fail(ErrSessionTimeReference);
  const SystemTime now = clock();
  const std::string& type = config.EndpointType;
  if (!config.Caller || (type != "companion" && type != "mobile" && type != "hybrid") ||
      config.EndpointID.empty() || config.SessionID.empty() || zero(now) ||
      !(config.ExpiresAt > now) || config.GrantVersion < 1)
    return base::Fail(ErrBoundedSession);
  auto registry = agentapi::Load();
  if (!registry) return base::Fail(registry.error());
  std::shared_ptr<Service> s(new Service());
  s->registry_ = std::move(*registry);
  s->caller_ = std::move(config.Caller);
  s->endpointType_ = std::move(config.EndpointType);
  s->endpointID_ = std::move(config.EndpointID);
  s->sessionID_ = std::move(config.SessionID);
  s->expiresAt_ = config.ExpiresAt;
  s->grantVersion_ = config.GrantVersion;
  s->effectiveGrantHash_ = config.EffectiveGrantHash;
  s->grants_ = grantsFor(s->registry_, config.Capabilities);
  s->interceptor_ = std::move(config.Interceptor);
  s->clock_ = std::move(clock);
  s->lastObservedAt_ = now;
  s->sequence_.store(config.SequenceBase);
  return s;
}

base::Result<std::shared_ptr<Service>> NewBoundServiceWithInterceptor(ServiceConfig config) {
  return newServiceWithClock(std::move(config), [] {
    return SystemTime(std::chrono::system_clock::now().time_since_epoch());
  });
}

base::Result<std::shared_ptr<Service>> NewLocallyRestrictedBoundServiceWithOwnerClock(
    ServiceConfig config, Clock clock, cspcustomeraccess::LocalSession local,
    cspcustomeraccess::LocalAccessReader reader) {
  if ((config.EndpointType != "companion" && config.EndpointType != "hybrid") ||
      base::crypto::IsAllZero(config.EffectiveGrantHash) || !local.Valid())
    return base::Fail(ErrLocalPolicyUnavailable);
  auto service = newServiceWithClock(std::move(config), std::move(clock));
  if (!service) return service;
  (*service)->localAccess_ = local;
  if (reader)
    (*service)->currentLocalAccess_ = cspcustomeraccess::BoundReader(local, std::move(reader));
  return service;
}

base::Error Service::BindCustomerRuntime(std::shared_ptr<cspcustomeraccess::Owner> owner) {
  if (!owner) return ErrCustomerRuntimeOwnerUnavailable;
  if (auto snap = owner->Snapshot(); !snap) return snap.error();
  std::shared_ptr<cspcustomeraccess::Owner> none;
  if (!customerRuntime_.compare_exchange_strong(none, owner)) return ErrCustomerRuntimeAlreadyBound;
  return {};
}

std::chrono::nanoseconds Service::Remaining() const {
  if (!clock_) return {};
  const SystemTime now = clock_();
  if (zero(now) || !(now < expiresAt_)) return {};
  return expiresAt_ - now;
}

base::Result<agentapi::Discovery> Service::Discovery() {
  auto doc = registry_.Discovery(endpointType_, endpointID_, sessionID_,
                                 FormatTime(std::chrono::floor<std::chrono::seconds>(expiresAt_)),
                                 grantVersion_, grants_);
  if (!doc) return doc;
  Result base = FinalizeResult("", Result{});
  auto delta = WriteContextDelta(base.Context.value_or(ContextDelta{}));
  if (!delta) return base::Fail(delta.error());
  doc->ContextDelta = std::move(*delta);
  if (localAccess_) {
    cspcustomeraccess::LocalSession session = *localAccess_;
    if (currentLocalAccess_) {
      auto current = currentLocalAccess_();
      if (!current) return base::Fail(ErrLocalPolicyUnavailable);
      session = std::move(*current);
    }
    // Written in this member order, as the session object's readers expect.
    std::string local = "{\"agent\":";
    local += session.Policy.Agent ? "true" : "false";
    local += ",\"media\":";
    cspapplication::AppendJSONString(local, session.Policy.Media);
    local += ",\"connection_label\":";
    cspapplication::AppendJSONString(local, session.ConnectionLabel);
    local += '}';
    doc->Session["local_access"] = std::move(local);
  }
  return doc;
}

base::Result<agentapi::CatalogDocument> Service::Catalog(std::string_view catalogID) const {
  return registry_.CatalogDocument(catalogID, endpointType_, grants_);
}

std::optional<agentapi::Operation> Service::OperationPolicy(std::string_view operation,
                                                            base::WallTime now) const {
  const SystemTime at = system(now);
  if (zero(at) || !(at < expiresAt_)) return std::nullopt;
  auto op = registry_.FindOperation(operation);
  if (!op || !grants_.contains(op->Capability)) return std::nullopt;
  return op;
}

std::optional<OperationRegistryBinding> Service::OperationRegistryBinding(
    std::string_view operation, base::WallTime now) const {
  auto op = OperationPolicy(operation, now);
  if (!op || registry_.RegistryVersion < 1) return std::nullopt;
  for (const agentapi::Catalog& c : registry_.Catalogs) {
    if (c.ID != op->Catalog) continue;
    linkapi::OperationRegistryBinding b;
    b.Endpoint = c.Endpoint;
    b.RegistryVersion = static_cast<std::uint64_t>(registry_.RegistryVersion);
    b.RegistryDigest = agentapi::RegistryDigest();
    return b;
  }
  return std::nullopt;
}

base::Error Service::ValidateOperationArguments(std::string_view operation,
                                                std::string_view arguments) const {
  return registry_.ValidateArguments(operation, arguments);
}

base::Result<std::unique_ptr<ResponseDeliveryCommit>> Service::PrepareResponseDelivery(
    const base::Context& ctx, std::string_view response, const linkapi::Call& call) {
  if (auto* preparer = dynamic_cast<ResponseDeliveryPreparer*>(interceptor_.get()))
    return preparer->PrepareResponseDelivery(ctx, call, response);
  return std::unique_ptr<ResponseDeliveryCommit>();
}

void Service::ChannelClosed(const ApplicationBinding& binding) {
  if (auto* observer = dynamic_cast<ChannelLifecycleObserver*>(interceptor_.get()))
    observer->ChannelClosed(binding);
}

base::Result<Service::deadlineResult> Service::boundCallDeadline(const linkapi::Call& call,
                                                                 SystemTime now) const {
  const ApplicationBinding* b = call.ApplicationBinding.get();
  if (!b) {
    auto parsed = parseDeadlineAt(call.Deadline, now);
    if (!parsed) return base::Fail(parsed.error());
    return deadlineResult{parsed->first, parsed->second};
  }
  const bool kindOK = b->DeadlineKind == "accept_by" || b->DeadlineKind == "execute_by" ||
                      b->DeadlineKind == "controller_wait_until";
  const bool ok =
      call.Deadline.empty() && !base::crypto::IsAllZero(b->AttachmentID) && b->GrantVersion != 0 &&
      grantVersion_ >= 1 && b->GrantVersion == static_cast<std::uint64_t>(grantVersion_) &&
      !base::crypto::IsAllZero(b->EffectiveGrantHash) &&
      !base::crypto::IsAllZero(effectiveGrantHash_) &&
      base::crypto::ConstantTimeEqual(b->EffectiveGrantHash, effectiveGrantHash_) &&
      !base::crypto::IsAllZero(b->BootGeneration) && !base::crypto::IsAllZero(b->ChannelSlotID) &&
      b->ChannelGeneration >= 1 && b->ChannelGeneration < (std::uint64_t{1} << 53) &&
      !base::crypto::IsAllZero(b->CanonicalRequestDigest) && !zero(b->DeadlineAt) && kindOK &&
      (!b->ExpiredStartRetryOnly || (call.Operation == "mobile_companion_start" &&
                                     b->DeadlineKind == "accept_by" && !(b->DeadlineAt > now)));
  if (!ok) return base::Fail(kBindingRejected);
  return deadlineResult{b->DeadlineAt, b->ExplicitDeadline};
}

linkapi::Result Service::Call(const base::Context& ctx, const linkapi::Call& c) {
  linkapi::Result r = call(ctx, c);
  if (!(r.Context && r.Context->StateRevision != 0)) r = FinalizeResult(c.Operation, std::move(r));
  return r;
}

linkapi::Result Service::call(const base::Context& callerCtx, const linkapi::Call& c) {
  const std::string& id = c.RequestID;
  // 1-2. Time and expiry.
  const SystemTime now = clock_();
  if (zero(now)) return failed(id, "TIME_REFERENCE_UNAVAILABLE", kTimeUnavailable, true);
  if (!(now < expiresAt_))
    return failed(id, "SESSION_EXPIRED", "authenticated session has expired");
  // 3. Grant, before the request's own shape.
  auto op = registry_.FindOperation(c.Operation);
  if (!op || !grants_.contains(op->Capability))
    return failed(id, "OPERATION_UNAVAILABLE", "operation is not granted by this endpoint");
  // 4. Request shape.
  if (id.empty() || id.size() > 128 || !cspapplication::parseJSON(c.Arguments))
    return failed(id, "CALL_INVALID", "bounded canonical call required");
  // 5. Cancellation.
  if (callerCtx.Done()) return failed(id, "CALL_CANCELLED", "call was cancelled before dispatch");
  // 6-7. Deadline; a late start request may still be answered by its owner.
  auto deadline = boundCallDeadline(c, now);
  if (!deadline) return failed(id, "DEADLINE_INVALID", deadline.error().Message());
  const bool late = !(deadline->At > now);
  if (late && c.Operation != "mobile_companion_start")
    return failed(id, "DEADLINE_INVALID", kDeadlineNotCurrent);
  // 8. The policy the local person approved when the session was built.
  if (localAccess_) {
    const cspcustomeraccess::LocalPolicy& p = localAccess_->Policy;
    if (!p.Agent || (p.Media != "none" && p.Media != "view" && p.Media != "interactive"))
      return failed(
          id, "LOCAL_AI_ACCESS_NOT_GRANTED",
          "KI-Zugriff für diese Sitzung nicht freigegeben. Der Aufruf wurde nicht ausgeführt.");
  }
  // 9. The account's lease, for as long as the call runs.
  base::Context ctx = callerCtx;
  std::function<void()> cancelAgent = [] {};
  atExit<std::function<void()>> cancelOnReturn{[&] { cancelAgent(); }};
  if (std::shared_ptr<cspcustomeraccess::Owner> owner = customerRuntime_.load()) {
    auto first = owner->Snapshot();
    if (!first || !first->AgentAllowed())
      return failed(id, "ACCOUNT_AI_ACCESS_NOT_GRANTED",
                    "KI-Zugriff durch die aktuelle Kontofreigabe nicht erlaubt.");
    auto agent = owner->AgentContext(callerCtx);
    if (!agent)
      return failed(id, "ACCOUNT_AI_ACCESS_NOT_GRANTED", "Aktuelle Kontofreigabe nicht verfügbar.");
    ctx = agent->ctx;
    if (agent->cancel) cancelAgent = agent->cancel;
    auto second = owner->Snapshot();
    if (!second || !second->AgentAllowed() || ctx.Done())
      return failed(id, "ACCOUNT_AI_ACCESS_NOT_GRANTED", "Aktuelle Kontofreigabe nicht verfügbar.");
  }
  // 10. The interceptor's claim.
  if (interceptor_) {
    InterceptResult claimed =
        interceptor_->Intercept(ctx, c, now, CallDeadline{deadline->At, deadline->Explicit});
    if (claimed.Claimed) {
      claimed.Result.RequestID = id;
      linkapi::Result r = normalizeIntercepted(c.Operation, now, std::move(claimed.Result));
      r = FinalizeResult(c.Operation, std::move(r));
      return validateInterceptedOperationResult(c.Operation, std::move(r));
    }
  }
  // 11. A late start request its owner did not answer fails.
  if (late) return failed(id, "DEADLINE_INVALID", kDeadlineNotCurrent);
  // 12-13. The session's own catalog operations.
  if (c.Operation == "catalog_list" || c.Operation == "catalog_get") return catalogCall(c);
  return native(ctx, c, *op, deadline->At);
}

linkapi::Result Service::catalogCall(const linkapi::Call& c) {
  if (c.Operation == "catalog_list") {
    auto doc = Discovery();
    if (!doc) return failed(c.RequestID, "DISCOVERY_FAILED", doc.error().Message());
    // The document's catalog index, as the one member of the result.
    std::map<std::string, cspwire::JSONRaw> members;
    std::string index = "[]";
    if (!cspwire::DecodeJSONObjectWithin(agentapi::WriteDiscovery(*doc), kMaxNativeReplyBytes,
                                         kMaxNativeReplyValues, members) &&
        members.contains("catalogs"))
      index = members["catalogs"].Text;
    return completed(c.RequestID, "{\"catalogs\":" + index + "}", "catalog");
  }
  std::map<std::string, cspwire::JSONRaw> args;
  std::string catalog;
  if (!cspwire::DecodeJSONObjectWithin(c.Arguments, kMaxNativeReplyBytes, kMaxNativeReplyValues,
                                       args)) {
    if (auto it = args.find("catalog"); it != args.end()) {
      std::map<std::string, std::string> wrapper;
      if (!cspwire::DecodeJSONObject("{\"v\":" + it->second.Text + "}", kMaxNativeReplyBytes,
                                     wrapper))
        catalog = wrapper["v"];
    }
  }
  if (catalog.empty()) return failed(c.RequestID, "ARGUMENTS_INVALID", "catalog is required");
  auto doc = Catalog(catalog);
  if (!doc) return failed(c.RequestID, "CATALOG_UNAVAILABLE", doc.error().Message());
  return completed(c.RequestID, agentapi::WriteCatalogDocument(*doc), "catalog");
}

linkapi::Result Service::completed(std::string_view requestID, std::string result,
                                   std::string_view evidenceKind) const {
  linkapi::Result r;
  r.RequestID = std::string(requestID);
  r.State = std::string(kStateCompleted);
  r.Result = std::move(result);
  r.Evidence = linkapi::Evidence{
      std::string(evidenceKind),
      FormatTime(SystemTime(std::chrono::system_clock::now().time_since_epoch())), endpointType_};
  return r;
}

bool Service::companionRoute(const linkapi::Call& c, const agentapi::Operation& op) const {
  return endpointType_ == "hybrid" && (op.Catalog.starts_with("companion.") ||
                                       hybridCompanionArtifactRoute(c.Operation, c.Arguments));
}

linkapi::Result Service::native(const base::Context& ctx, const linkapi::Call& c,
                                const agentapi::Operation& op, SystemTime deadline) {
  const std::string& id = c.RequestID;
  // 14. Translation.
  const bool toCompanion = endpointType_ == "companion" || companionRoute(c, op);
  auto translated = toCompanion ? translateCompanion(c.Operation, c.Arguments)
                                : translateMobile(c.Operation, c.Arguments, op.Catalog);
  if (!translated) return failed(id, "OPERATION_UNSUPPORTED", translated.error().Message());
  // 15-16. The native request.
  NativeRequest request;
  request.SessionID = sessionID_;
  request.RequestID = randomID("r-", *random_);
  request.MessageID = randomID("m-", *random_);
  request.Category = translated->Category;
  request.Deadline = deadline;
  request.Operation = translated->Operation;
  request.Arguments = translated->Arguments;
  if (endpointType_ == "hybrid" && toCompanion) {
    request.IdempotencyKey = c.IdempotencyKey;
    request.ExpectedTargetBinding = c.ExpectedMobileCompanionBinding;
  }
  request.Sequence = sequence_.fetch_add(1) + 1;
  auto bytes = WriteNativeRequest(request);
  if (!bytes) return failed(id, "OPERATION_UNSUPPORTED", bytes.error().Message());
  // 17-18. Still in time.
  const SystemTime now = clock_();
  if (zero(now)) return failed(id, "TIME_REFERENCE_UNAVAILABLE", kTimeUnavailable, true);
  if (ctx.Done() || !(deadline > now))
    return failed(id, "DEADLINE_INVALID", "deadline elapsed before native dispatch");
  // 19. Dispatch.
  auto reply = caller_->Call(ctx, request.RequestID, request.Category, deadline, *bytes);
  if (!reply) {
    const base::Error& err = reply.error();
    const bool readOnly = op.Effect == "read_only";
    const base::Error ended = ctx.Err();
    const bool outcome = base::Is(err, base::ErrCanceled) ||
                         base::Is(err, base::ErrDeadlineExceeded) ||
                         (ended && base::Is(err, ended));
    return failed(id, outcome ? "CALL_OUTCOME_UNKNOWN" : "TRANSPORT_FAILED",
                  outcome ? "call ended after dispatch; endpoint outcome is not confirmed"
                          : "secure endpoint call failed",
                  readOnly, readOnly ? kEffectNotExecuted : kEffectUnknown);
  }
  // 20. The reply, completed for this session.
  linkapi::Result r = decodeNative(id, *reply);
  if (r.State != kStateCompleted) return r;
  if (!r.Context) r.Context = ContextDelta{};
  if (endpointType_ == "hybrid" && r.Evidence) {
    r.Context->Endpoint = toCompanion ? "companion" : "mobile";
    if (toCompanion) r.Context->Route = "via_mobile";
    r.Evidence->Source = toCompanion ? "companion" : "mobile";
  }
  if (op.Effect == "physical_input" || op.Catalog == "input.safety") {
    auto& input = r.Context->Input ? *r.Context->Input : r.Context->Input.emplace();
    input["source"] = "\"agent\"";
    std::string name;
    cspapplication::AppendJSONString(name, c.Operation);
    input["operation"] = name;
  }
  return r;
}

linkapi::Result Service::decodeNative(std::string_view requestID, std::string_view bytes) const {
  auto reply = readNativeReply(bytes);
  if (!reply)
    return failed(requestID, "RESULT_INVALID", "authenticated endpoint result was malformed", false,
                  kEffectUnknown);
  if (reply->OK) {
    linkapi::Result r =
        completed(requestID, reply->Result.empty() ? "{}" : reply->Result, "endpoint_result");
    r.Context = nativeRuntimeContext(reply->RuntimeContext);
    return r;
  }
  const std::string code = reply->ErrorCode.empty() ? "ENDPOINT_FAILED" : reply->ErrorCode;
  linkapi::Result r =
      failed(requestID, code, reply->ErrorMessage, reply->ErrorRetryable,
             code == "INPUT_INJECTION_PARTIAL" ? kEffectUnknown : kEffectNotExecuted);
  r.Context = nativeRuntimeContext(reply->RuntimeContext);
  return r;
}

AdmittedCallResult Service::CallWithAdmission(const base::Context& ctx, const linkapi::Call& c,
                                              std::shared_ptr<OperationAdmission> admission) {
  if (!admission) return AdmittedCallResult{Call(ctx, c), false};
  auto record = std::make_shared<admissionRecord>();
  record->lease = std::move(admission);
  base::Context carrying = base::WithValue(ctx, operationAdmissionContextKey, record);
  linkapi::Result r = Call(carrying, c);
  return AdmittedCallResult{std::move(r), record->retained.load()};
}

AdmittedCallResult Service::CallWithAdmission(
    const base::Context& ctx, const linkapi::Call& c,
    std::shared_ptr<attachsupervisor::OperationAdmissionLease> admission) {
  std::shared_ptr<OperationAdmission> lease;
  if (admission) lease = std::make_shared<supervisorAdmission>(std::move(admission));
  return CallWithAdmission(ctx, c, std::move(lease));
}

linkapi::Result Service::CallWithTimeout(const base::Context& ctx, linkapi::Call c,
                                         std::chrono::nanoseconds span) {
  if (span <= std::chrono::nanoseconds::zero() || span > kMaxCallDeadline || !c.Deadline.empty() ||
      c.ApplicationBinding)
    return failed(c.RequestID, "DEADLINE_INVALID", "local call timeout rejected");
  const SystemTime now = clock_ ? clock_() : SystemTime{};
  if (zero(now))
    return failed(c.RequestID, "TIME_REFERENCE_UNAVAILABLE",
                  "authenticated time reference unavailable", true);
  c.Deadline = FormatTime(now + span);
  return Call(ctx, c);
}

}  // namespace linkapi
