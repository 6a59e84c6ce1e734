// The session's context model: FinalizeResult and the normalisation and check
// of the results an interceptor returned.
#include <utility>

#include "companion/cspapplication/json.h"
#include "companion/cspapplication/writer.h"
#include "companion/linkapi/native.h"
#include "companion/linkapi/service.h"

namespace linkapi {
namespace {

using cspapplication::jsonKind;

// The canonical text of a raw value, for comparing decoded values.
std::optional<std::string> canonical(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto parsed = cspapplication::parseJSON(raw);
  if (!parsed) return std::nullopt;
  std::string out;
  cspapplication::appendJCS(out, *parsed);
  return out;
}

bool sameInput(const std::map<std::string, std::string>& a,
               const std::optional<std::map<std::string, std::string>>& b) {
  if (!b || a.size() != b->size()) return false;
  for (const auto& [name, value] : a) {
    auto other = b->find(name);
    if (other == b->end()) return false;
    auto x = canonical(value), y = canonical(other->second);
    if (x != y || !x) return false;
  }
  return true;
}

bool validEffect(std::string_view e) {
  return e == kEffectNotExecuted || e == kEffectExecuted || e == kEffectUnknown;
}

Result invalidIntercepted(std::string_view requestID, std::string_view message) {
  Result r;
  r.RequestID = std::string(requestID);
  r.State = std::string(kStateFailed);
  r.Error = APIError{
      "INTERCEPT_RESULT_INVALID", std::string(message), false, std::string(kEffectUnknown), {}};
  return r;
}

constexpr std::string_view kInterceptMalformed = "intercepted operation result was malformed";

// Whether a completed handover result says the companion took over.
bool handoverVerified(const Result& r) {
  if (r.State != kStateCompleted) return false;
  auto parsed = cspapplication::parseJSON(r.Result);
  if (!parsed || parsed->kind != jsonKind::kObject) return false;
  for (const auto& m : parsed->members)
    if (m.name == "handover_verified") return m.value.kind == jsonKind::kBool && m.value.boolean;
  return false;
}

}  // namespace

bool rawMessageChanged(std::string_view incoming, std::string_view stored) {
  auto in = canonical(incoming);
  if (!in) return false;
  auto old = canonical(stored);
  if (!old) return true;
  return *in != *old;
}

std::optional<std::map<std::string, std::string>> cloneMap(
    const std::optional<std::map<std::string, std::string>>& value) {
  if (!value) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, raw] : *value) out.emplace(name, raw);
  return out;
}

std::string Service::contextObservedAt() {
  const SystemTime now = clock_ ? clock_() : SystemTime{};
  std::lock_guard lock(observedMu_);
  if (now != SystemTime{}) lastObservedAt_ = now;
  return FormatTime(lastObservedAt_);
}

Result Service::FinalizeResult(std::string_view operation, Result r) {
  std::lock_guard lock(contextMu_);
  const std::optional<ContextDelta> reported = std::move(r.Context);
  const ContextDelta* c = reported ? &*reported : nullptr;

  // 1. A stale report changes nothing.
  if (c && c->StateRevision != 0 &&
      (c->StateRevision < contextRevision_ ||
       (c->StateRevision == contextRevision_ && contextInitialized_))) {
    ContextDelta d;
    d.StateRevision = contextRevision_;
    d.ObservedAt = contextObservedAt();
    r.Context = std::move(d);
    return r;
  }

  // 2-5. The endpoint and route this result stands for.
  std::string endpoint = "mobile", route = "direct";
  if (endpointType_ == "companion") {
    endpoint = "companion";
  } else if (endpointType_ == "hybrid") {
    bool companionCatalog = false;
    if (auto op = registry_.FindOperation(operation)) {
      for (const agentapi::Catalog& cat : registry_.Catalogs)
        if (cat.ID == op->Catalog && cat.Endpoint == "companion") companionCatalog = true;
    }
    if (companionCatalog) {
      endpoint = "companion";
      route = "via_mobile";
    } else if (contextInitialized_) {
      endpoint = contextEndpoint_;
      route = contextRoute_;
    }
  }
  const std::string byType = endpoint, byTypeRoute = route;
  if ((r.State == kStateFailed || r.State == kStateCancelled) && contextInitialized_) {
    endpoint = contextEndpoint_;
    route = contextRoute_;
  }
  if (c && !c->Endpoint.empty()) endpoint = c->Endpoint;
  if (c && !c->Route.empty()) route = c->Route;
  if (operation == "mobile_companion_handover") {
    if (handoverVerified(r)) {
      endpoint = "companion";
      route = "direct";
    } else if (contextInitialized_) {
      endpoint = contextEndpoint_;
      route = contextRoute_;
    } else {
      endpoint = byType;
      route = byTypeRoute;
    }
  }

  // 6-9. A changed route clears every clearable field.
  const bool routeChanged =
      contextInitialized_ && (endpoint != contextEndpoint_ || route != contextRoute_);
  ContextDelta d;
  d.ObservedAt = contextObservedAt();
  const std::vector<std::string> allClearable(kClearableContextFields.begin(),
                                              kClearableContextFields.end());
  if (routeChanged) {
    contextInput_.reset();
    contextActiveWindow_.clear();
    contextWindows_.clear();
    contextScreen_.clear();
    d.Cleared = allClearable;
  }
  bool changed = !contextInitialized_ || routeChanged;

  // 10. What the result reported.
  if (c) {
    if (c->Input && !sameInput(*c->Input, contextInput_)) {
      d.Input = cloneMap(c->Input);
      contextInput_ = cloneMap(c->Input);
      changed = true;
    }
    for (auto [incoming, stored, out] :
         {std::tuple{&c->ActiveWindow, &contextActiveWindow_, &d.ActiveWindow},
          std::tuple{&c->Windows, &contextWindows_, &d.Windows},
          std::tuple{&c->Screen, &contextScreen_, &d.Screen}}) {
      if (!rawMessageChanged(*incoming, *stored)) continue;
      *out = *incoming;
      *stored = *incoming;
      changed = true;
    }
    if (c->TransportChanged) {
      d.TransportChanged = c->TransportChanged;
      changed = true;
    }
    if (c->PermissionChanged) {
      d.PermissionChanged = c->PermissionChanged;
      changed = true;
    }
    for (std::string_view field : kClearableContextFields) {
      if (std::find(c->Cleared.begin(), c->Cleared.end(), field) == c->Cleared.end()) continue;
      bool held = false;
      if (field == "input") {
        held = contextInput_.has_value();
        contextInput_.reset();
      } else {
        std::string& stored = field == "active_window" ? contextActiveWindow_
                              : field == "screen"      ? contextScreen_
                                                       : contextWindows_;
        held = !stored.empty();
        stored.clear();
      }
      if (held) {
        d.Cleared.emplace_back(field);
        changed = true;
      }
    }
    std::vector<std::string> cleared;
    for (std::string_view field : kClearableContextFields)
      if (std::find(d.Cleared.begin(), d.Cleared.end(), field) != d.Cleared.end())
        cleared.emplace_back(field);
    d.Cleared = std::move(cleared);
    if (!c->ObservedAt.empty()) d.ObservedAt = c->ObservedAt;
  }

  // 11-15. The revision, the route on a first or changed one, and the stored context.
  if (c && c->StateRevision > contextRevision_) {
    contextRevision_ = c->StateRevision;
  } else if (changed) {
    ++contextRevision_;
  }
  if (contextRevision_ == 0) contextRevision_ = 1;
  d.StateRevision = contextRevision_;
  if (!contextInitialized_ || routeChanged) {
    d.Endpoint = endpoint;
    d.Route = route;
  }
  if (routeChanged) d.Cleared = allClearable;
  contextInitialized_ = true;
  contextEndpoint_ = endpoint;
  contextRoute_ = route;
  r.Context = std::move(d);
  return r;
}

Result Service::normalizeIntercepted(std::string_view operation, SystemTime now, Result r) const {
  const std::string observedAt = FormatTime(now);
  if (r.State == kStateFailed) {
    if (!r.Error || !validEffect(r.Error->Effect))
      return invalidIntercepted(r.RequestID, kInterceptMalformed);
    r.Result.clear();
    r.Evidence.reset();
    r.Context.reset();
    r.Effect.clear();
    r.OperationRef.clear();
    r.StatusURL.clear();
    return r;
  }
  if (r.State == kStateAccepted) {
    r.Context.reset();
    if (!r.Result.empty()) {
      auto parsed = cspapplication::parseJSON(r.Result);
      auto compact = compactJSON(r.Result);
      if (!parsed || parsed->kind != jsonKind::kObject || !compact)
        return invalidIntercepted(r.RequestID, "intercepted operation progress was malformed");
      ContextDelta d;
      d.Input.emplace()["operation"] = std::move(*compact);
      r.Context = std::move(d);
    }
    r.Result.clear();
    r.Error.reset();
    r.Evidence.reset();
    if (r.OperationRef.empty() || r.StatusURL.empty() ||
        (r.Effect != kEffectNotExecuted && r.Effect != kEffectUnknown))
      return invalidIntercepted(r.RequestID, kInterceptMalformed);
    return r;
  }
  if (r.State == kStateCancelled) {
    if (!validEffect(r.Effect)) return invalidIntercepted(r.RequestID, kInterceptMalformed);
    r.OperationRef.clear();
    r.StatusURL.clear();
    r.Error.reset();
    r.Evidence = Evidence{"operation_cancelled", observedAt, endpointType_};
    r.Context = ContextDelta{};
    return r;
  }
  if (r.State == kStateCompleted) {
    if (r.Result.empty() || !cspapplication::parseJSON(r.Result))
      return invalidIntercepted(r.RequestID, kInterceptMalformed);
    r.Effect.clear();
    r.OperationRef.clear();
    r.StatusURL.clear();
    r.Error.reset();
    if (operation.starts_with("endpoint_")) {
      r.Evidence = Evidence{"endpoint_catalog", observedAt, ""};
      if (endpointType_ == "hybrid") {
        ContextDelta d;
        d.Endpoint = "companion";
        d.Route = "direct";
        r.Context = std::move(d);
      }
    } else {
      r.Evidence = Evidence{"operation_result", observedAt, endpointType_};
    }
    if (!r.Context) r.Context = ContextDelta{};
    return r;
  }
  return invalidIntercepted(r.RequestID, kInterceptMalformed);
}

Result Service::validateInterceptedOperationResult(std::string_view operation, Result r) const {
  auto op = registry_.FindOperation(operation);
  if (!op || op->ResponseSchema.empty()) return r;
  // A completed result of a closed response shape reports a move of the
  // model by its endpoint and route alone: the shape has no "cleared", and a
  // move always empties all four fields, so the list says nothing more.
  if (r.State == kStateCompleted && r.Context && !r.Context->Endpoint.empty() &&
      r.Context->Cleared ==
          std::vector<std::string>(kClearableContextFields.begin(), kClearableContextFields.end()))
    r.Context->Cleared.clear();
  bool ok = true;
  if (r.State == kStateFailed) {
    ok = r.Error && registry_.AllowsErrorCode(operation, r.Error->Code);
  } else if (r.State == kStateCompleted) {
    auto written = WriteResult(r);
    ok = written && !registry_.ValidateCompletedResponse(operation, *written);
  }
  if (ok) return r;
  const std::string code =
      operation == "endpoint_catalog_confirm" || operation == "endpoint_confirmation_ack"
          ? "ENDPOINT_CONFIRMATION_REJECTED"
          : "ENDPOINT_CONTEXT_UNAVAILABLE";
  Result out;
  out.RequestID = r.RequestID;
  out.State = std::string(kStateFailed);
  if (registry_.AllowsErrorCode(operation, code)) {
    out.Error = APIError{code,
                         "Endpoint catalog operation did not complete.",
                         false,
                         std::string(kEffectNotExecuted),
                         {}};
  } else {
    out.Error = APIError{"INTERCEPT_RESULT_INVALID",
                         std::string(kInterceptMalformed),
                         false,
                         std::string(kEffectUnknown),
                         {}};
  }
  return out;
}

}  // namespace linkapi
