// The native session registry.
#include "companion/cmd/qs-companion/nativesession/sessions.h"

#include <vector>

namespace nativesession {

base::Error productNativeActionSlot::Take(const base::Context& ctx, const base::Context& done) {
  // Either end wakes the waiters; the callbacks only notify.
  const auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  base::ContextCallback onCtx = ctx.OnEnd(wake);
  base::ContextCallback onDone = done.OnEnd(wake);
  base::Error err;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !taken_ || ctx.Done() || done.Done(); });
    if (done.Done()) {
      err = ErrSessionsUnavailable;
    } else if (ctx.Done()) {
      err = ctx.Err();
    } else {
      taken_ = true;
    }
  }
  onCtx.Detach();
  onDone.Detach();
  return err;
}

productNativeSessions::localConsentView productNativeSessions::LocalConsentView() {
  std::lock_guard lock(mu_);
  return {config_.Manifest, config_.ManifestHash, closed_};
}

void productNativeActionSlot::Give() {
  std::lock_guard lock(mu_);
  taken_ = false;
  cv_.notify_all();
}

std::shared_ptr<productNativeSessions> productNativeSessions::New(
    productNativeCallerConfig config) {
  return std::shared_ptr<productNativeSessions>(new productNativeSessions(
      std::move(config), std::make_shared<productNativeActionSlot>(), nullptr));
}

productNativeSessions::productNativeSessions(productNativeCallerConfig config,
                                             std::shared_ptr<productNativeActionSlot> slot,
                                             MaintenanceScopeBinding scope)
    : config_(std::move(config)),
      actionSlot_(std::move(slot)),
      done_(base::WithCancel(base::Context::Background())),
      scope_(std::move(scope)) {}

productNativeSessions::~productNativeSessions() { done_.cancel(); }

base::Result<std::shared_ptr<lazyProductNativeCaller>> productNativeSessions::sessionCallerLocked(
    const std::string& sessionID, base::WallTime expiry,
    const cspapplicationruntime::NativeSessionBinding* binding) {
  if (closed_) return base::Fail(ErrSessionsUnavailable);
  if (scope_) {
    if (base::Error err = scope_->Validate()) return base::Fail(err);
  }
  if (closing_.contains(sessionID)) return base::Fail(ErrSessionRetired);
  if (expiry.IsZero() || (!config_.ExpiresAt.IsZero() && expiry > config_.ExpiresAt))
    return base::Fail(ErrWindowRejected);
  if (auto it = sessions_.find(sessionID); it != sessions_.end()) {
    const session& s = it->second;
    const bool sameWindow = s.caller->ExpiresAt() == expiry;
    const bool sameBinding = binding != nullptr ? (s.binding && s.binding->SameSession(*binding))
                                                : !s.binding.has_value();
    if (!sameWindow || !sameBinding) return base::Fail(ErrWindowChanged);
    return s.caller;
  }
  productNativeCallerConfig config = config_;
  config.ExpiresAt = expiry;
  if (binding != nullptr) {
    const cspapplicationruntime::NativeSessionBinding b = *binding;
    config.Now = [b] { return b.Now(); };
    config.beforeStart = [b] { return b.ValidateForResources(); };
    config.beforeAgentStart = [b] { return b.ValidateForAgentStart(); };
    config.agentContext = [b] { return b.AgentContext(); };
  }
  if (scope_) {
    // Once the scope is no longer valid the session has no time, and no
    // workspace, core or agent may start.
    const MaintenanceScopeBinding scope = scope_;
    config.Now = [scope, inner = config.Now] {
      if (scope->Validate()) return base::WallTime();
      return inner ? inner() : base::WallTime();
    };
    const auto guarded = [scope](std::function<base::Error()> inner) {
      return [scope, inner = std::move(inner)]() -> base::Error {
        if (base::Error err = scope->Validate()) return err;
        return inner ? inner() : base::Error();
      };
    };
    config.beforeStart = guarded(config.beforeStart);
    config.beforeAgentStart = guarded(config.beforeAgentStart);
  }
  auto caller = newLazyProductNativeCaller(std::move(config));
  if (!caller) return base::Fail(caller.error());
  session s{*caller, std::nullopt};
  if (binding != nullptr) s.binding = *binding;
  sessions_.emplace(sessionID, std::move(s));
  return *caller;
}

base::Error productNativeSessions::BindNativeSession(
    const cspapplicationruntime::NativeSessionBinding& binding) {
  auto values = binding.LocalValues();
  if (!values) return values.error();
  std::lock_guard lock(mu_);
  auto caller = sessionCallerLocked(values->SessionID, values->ExpiresAt, &binding);
  return caller ? base::Error() : caller.error();
}

base::Result<std::string> productNativeSessions::Call(const base::Context& ctx,
                                                      std::string_view requestID,
                                                      std::string_view category,
                                                      linkapi::SystemTime deadline,
                                                      std::string_view request) {
  auto decoded = decodeProductNativeRequest(request);
  if (!decoded) return base::Fail(decoded.error());
  std::shared_ptr<lazyProductNativeCaller> caller;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(decoded->SessionID);
    if (closed_ || it == sessions_.end() || closing_.contains(decoded->SessionID))
      return base::Fail(ErrSessionUnavailable);
    caller = it->second.caller;
  }
  return caller->Call(ctx, requestID, category, deadline, request);
}

base::Result<cspapplicationruntime::NativeBulkRoots> productNativeSessions::BulkRoots(
    std::string_view sessionID, base::WallTime expiry) {
  if (sessionID.empty() || sessionID.size() > 128) return base::Fail(ErrBulkSession);
  std::lock_guard lock(mu_);
  auto caller = sessionCallerLocked(std::string(sessionID), expiry, nullptr);
  if (!caller) return base::Fail(caller.error());
  return (*caller)->BulkRoots(sessionID, expiry);
}

base::Result<cspapplicationruntime::NativeBulkRoots> productNativeSessions::BoundBulkRoots(
    const cspapplicationruntime::NativeSessionBinding& binding) {
  auto values = binding.LocalValues();
  if (!values) return base::Fail(values.error());
  std::lock_guard lock(mu_);
  auto caller = sessionCallerLocked(values->SessionID, values->ExpiresAt, &binding);
  if (!caller) return base::Fail(caller.error());
  return (*caller)->BulkRoots(values->SessionID, values->ExpiresAt);
}

base::Result<std::shared_ptr<productNativeSessions>>
productNativeSessions::NewMaintenanceScopeCaller(const MaintenanceScopeBinding& scope) {
  if (!scope) return base::Fail(ErrMaintenanceScope);
  if (base::Error err = scope->Validate()) return base::Fail(err);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrScopeUnavailable);
  productNativeCallerConfig config = config_;
  config.ExpiresAt = scope->End();
  config.Now = [scope] { return scope->Now(); };
  return std::shared_ptr<productNativeSessions>(
      new productNativeSessions(std::move(config), actionSlot_, scope));
}

void productNativeSessions::finish(const std::string& sessionID,
                                   const std::shared_ptr<lazyProductNativeCaller>& caller,
                                   const std::shared_ptr<closeRecord>& record) {
  base::Error err = caller->Close();
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(sessionID); it != sessions_.end() && it->second.caller == caller)
      sessions_.erase(it);
    record->err = err;
  }
  record->done.Notify();
}

void productNativeSessions::CloseSession(std::string_view sessionID) {
  const std::string id(sessionID);
  std::shared_ptr<closeRecord> record;
  std::shared_ptr<lazyProductNativeCaller> caller;
  {
    std::lock_guard lock(mu_);
    if (auto it = closing_.find(id); it != closing_.end()) {
      record = it->second;
    } else if (auto live = sessions_.find(id); live != sessions_.end()) {
      record = std::make_shared<closeRecord>();
      closing_.emplace(id, record);
      caller = live->second.caller;
    } else {
      return;
    }
  }
  if (caller) {
    finish(id, caller, record);
  } else {
    (void)record->done.Wait(base::Context::Background());
  }
}

base::Error productNativeSessions::CloseSessionAndWait(std::string_view sessionID) {
  CloseSession(sessionID);
  std::shared_ptr<closeRecord> record;
  {
    std::lock_guard lock(mu_);
    auto it = closing_.find(sessionID);
    if (it == closing_.end()) return base::Error();
    record = it->second;
  }
  (void)record->done.Wait(base::Context::Background());
  std::lock_guard lock(mu_);
  return record->err;
}

base::Error productNativeSessions::Close() {
  struct setAside {
    std::string id;
    std::shared_ptr<lazyProductNativeCaller> caller;
    std::shared_ptr<closeRecord> record;
  };
  std::vector<setAside> aside;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      (void)closeDone_.Wait(base::Context::Background());
      std::lock_guard again(mu_);
      return closeErr_;
    }
    closed_ = true;
    done_.cancel();
    for (auto& [id, s] : sessions_) {
      if (closing_.contains(id)) continue;
      auto record = std::make_shared<closeRecord>();
      closing_.emplace(id, record);
      aside.push_back({id, s.caller, record});
    }
    sessions_.clear();
  }
  for (const setAside& s : aside) finish(s.id, s.caller, s.record);
  std::vector<std::shared_ptr<closeRecord>> records;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, record] : closing_) records.push_back(record);
  }
  std::vector<base::Error> errors;
  for (const auto& record : records) {
    (void)record->done.Wait(base::Context::Background());
    std::lock_guard lock(mu_);
    errors.push_back(record->err);
  }
  base::Error joined = base::Join(std::move(errors));
  {
    std::lock_guard lock(mu_);
    closeErr_ = joined;
  }
  closeDone_.Notify();
  return joined;
}

}  // namespace nativesession
