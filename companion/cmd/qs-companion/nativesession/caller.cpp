// The lazy native caller: configuration, forwarding, bulk roots and
// shutdown; the session's workspace, first use and epochs are in
// caller_session.cpp.
#include <filesystem>

#include "base/clock.h"
#include "companion/cmd/qs-companion/nativesession/caller_internal.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cmd/qs-companion/productinvitation/mobile_invitation_reply.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/json_writer.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace nativesession {

namespace caller_internal {

bool ValidID(std::string_view s) { return !s.empty() && s.size() <= 128; }

}  // namespace caller_internal

namespace {

using caller_internal::ValidID;

constexpr auto kMinimumSpan = std::chrono::seconds(5);
constexpr auto kMaximumSpan = std::chrono::hours(8);

std::int64_t MillisOf(linkapi::SystemTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

cspwormhole::Time WormholeTime(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms) return cspwormhole::Time();
  return cspwormhole::Time::FromUnixNanos(*ms * 1000000);
}

bool EmptyObject(const std::string& raw) {
  std::map<std::string, cspwire::JSONRaw> members;
  return !cspwire::DecodeJSONObject(raw, raw.size() + 1, members) && members.empty();
}

// A session file's name: "session.json" or "agent-N.json".
bool SessionFileName(const std::string& name) {
  if (name == "session.json") return true;
  if (!name.starts_with("agent-") || !name.ends_with(".json")) return false;
  const std::string digits = name.substr(6, name.size() - 11);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

base::Result<std::shared_ptr<lazyProductNativeCaller>> newLazyProductNativeCaller(
    productNativeCallerConfig config) {
  if (!config.Now) return base::Fail(ErrOwnerTime);
  auto root = privateProductRunRoot(config.RunRoot);
  const base::WallTime now = config.Now();
  auto earliest = now.Add(kMinimumSpan);
  auto latest = now.Add(kMaximumSpan);
  if (!root || now.IsZero() || config.ExpiresAt.IsZero() || !earliest || !latest ||
      !(config.ExpiresAt > *earliest) || config.ExpiresAt > *latest)
    return base::Fail(ErrConfiguration);
  auto package = nativepackage::verifyProductNativePackage(config.Manifest, config.ManifestHash);
  if (!package) return base::Fail(package.error());
  const auto& all = productNativeCategories();
  std::vector<std::string> capabilities = config.Capabilities;
  if (capabilities.empty()) return base::Fail(ErrCapabilities);
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0 && !(capabilities[i - 1] < capabilities[i])) return base::Fail(ErrCapabilities);
    if (!productNativeCategoryAllowed(all, capabilities[i])) return base::Fail(ErrCapabilities);
  }
  if (config.Random == nullptr) config.Random = &base::SystemRandom();
  if (config.PlatformHost && !validLocalPlatformHost(config.PlatformHost))
    return base::Fail(ErrPlatformHost);
  if (!config.Start) {
    config.Start = [](std::string_view python, std::string_view core,
                      std::string_view sessionFile) {
      return e2ee::startProcessDispatcher(python, core, sessionFile);
    };
  }
  config.RunRoot = *root;
  config.Capabilities = std::move(capabilities);
  auto caller = std::shared_ptr<lazyProductNativeCaller>(
      new lazyProductNativeCaller(std::move(config), std::move(*package)));
  if (caller->config_.LocalConsole)
    caller->config_.LocalConsole->registerNativeControl(caller->weak_from_this());
  return caller;
}

lazyProductNativeCaller::~lazyProductNativeCaller() {
  bool started;
  {
    std::lock_guard lock(mu_);
    started = shutdownStarted_;
  }
  if (!started) (void)shutdown(base::Error());
}

base::Result<std::string> lazyProductNativeCaller::Call(const base::Context& ctx,
                                                        std::string_view requestID,
                                                        std::string_view category,
                                                        linkapi::SystemTime deadline,
                                                        std::string_view request) {
  if (ctx.Done() || requestID.empty() || category.empty() || deadline == linkapi::SystemTime{})
    return base::Fail(ErrCall);
  const auto servesSession = [this] {
    std::lock_guard lock(mu_);
    return !sessionID_.empty();
  };

  auto decoded = decodeProductNativeRequest(request);
  base::Error checkErr = decoded ? base::Error() : decoded.error();
  if (!checkErr && !productNativeCategoryAllowed(config_.Capabilities, decoded->Category))
    checkErr = ErrOperation;
  if (checkErr) {
    if (!base::Is(checkErr, ErrOperation) && !base::Is(checkErr, ErrArguments) && servesSession())
      (void)shutdown(ErrRequestBindingChanged);
    return base::Fail(ErrCallBinding);
  }

  const base::WallTime now = config_.Now();
  const base::WallTime due = base::WallTime::FromUnixMillis(MillisOf(deadline));
  if (now.IsZero() || requestID != decoded->RequestID || category != decoded->Category ||
      decoded->DeadlineUnixMS != MillisOf(deadline) || !(due > now) || due > config_.ExpiresAt) {
    if (servesSession()) (void)shutdown(ErrRoutingBindingChanged);
    return base::Fail(ErrCallBinding);
  }

  std::shared_ptr<ProductNativeDispatcher> dispatcher;
  std::shared_ptr<epoch> current;
  for (;;) {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail(ErrSessionUnavailable);
    if (agentFailure_ || (config_.beforeAgentStart && config_.beforeAgentStart()))
      return base::Fail(ErrAgentEpoch);
    if (!sessionID_.empty() && sessionID_ != decoded->SessionID) {
      lock.unlock();
      (void)shutdown(ErrSessionIdentityChanged);
      return base::Fail(ErrSessionUnavailable);
    }
    if (agentEpoch_ && agentEpoch_->ctx.Done()) {
      if (!agentEpoch_->done.Notified()) {
        auto ending = agentEpoch_;
        lock.unlock();
        if (base::Error err = ending->done.Wait(ctx)) return base::Fail(err);
        continue;
      }
      base::Error err = agentEpoch_->result();
      agentEpoch_.reset();
      dispatcher_.reset();
      if (err) {
        agentFailure_ = err;
        return base::Fail(ErrAgentEpoch);
      }
    }
    if (!dispatcher_) {
      if (base::Error err = initializeLocked(decoded->SessionID)) {
        if (config_.agentContext) return base::Fail(err);
        lock.unlock();
        (void)shutdown(err);
        return base::Fail(err);
      }
    }
    dispatcher = dispatcher_;
    current = agentEpoch_;
    break;
  }

  // The call also ends with its epoch.
  auto derived = base::WithCancel(ctx);
  base::ContextLink link = derived.cancel.Link(current->ctx);
  struct Undo {
    base::ContextLink& link;
    base::CancelFunc& cancel;
    ~Undo() {
      link.Undo();
      cancel();
    }
  } undo{link, derived.cancel};
  if (derived.ctx.Done() || (config_.beforeAgentStart && config_.beforeAgentStart()))
    return base::Fail(ErrAgentEpoch);
  if (decoded->Category == "system" && decoded->Operation == "system.direct_invitation" &&
      EmptyObject(decoded->Arguments))
    return directInvitationReply(*decoded);
  return dispatcher->Dispatch(derived.ctx, request);
}

base::Result<std::string> lazyProductNativeCaller::directInvitationReply(
    const productNativeRequest& request) {
  std::string code;
  base::WallTime expiry;
  if (config_.DirectInvitation) std::tie(code, expiry) = config_.DirectInvitation();
  const base::WallTime now = config_.Now();
  auto margin = now.Add(std::chrono::seconds(1));
  if (!productinvitation::validMobileInvitationReply(code, WormholeTime(expiry),
                                                     WormholeTime(now)) ||
      !margin || !(expiry > *margin)) {
    code.clear();
    expiry = base::WallTime();
  }
  const std::int64_t expiresAt = expiry.IsZero() ? 0 : expiry.UnixMillis().value_or(0);
  const std::int64_t expiresIn =
      expiry.IsZero() ? 0 : expiry.Since(now).value_or(std::chrono::milliseconds(0)).count();
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Uint(1);
  w.Key("profile");
  w.String("companion_e2ee_v1");
  w.Key("session_id");
  w.String(request.SessionID);
  w.Key("request_id");
  w.String(request.RequestID);
  w.Key("category");
  w.String(request.Category);
  w.Key("deadline_unix_ms");
  w.Int(request.DeadlineUnixMS.value_or(0));
  w.Key("type");
  w.String("result");
  w.Key("companion_message");
  w.BeginObject();
  w.Key("payload");
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("result");
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("expires_at_unix_ms");
  w.Int(expiresAt);
  w.Key("expires_in_ms");
  w.Int(expiresIn);
  w.EndObject();
  w.EndObject();
  w.Key("type");
  w.String("result");
  w.Key("version");
  w.Uint(1);
  w.EndObject();
  w.EndObject();
  return out;
}

base::Result<cspapplicationruntime::NativeBulkRoots> lazyProductNativeCaller::BulkRoots(
    std::string_view sessionID, base::WallTime expiry) {
  if (!ValidID(sessionID) || expiry.IsZero() || expiry != config_.ExpiresAt)
    return base::Fail(ErrBulkSession);
  const std::string id(sessionID);
  std::lock_guard lock(mu_);
  if (closed_ || (!sessionID_.empty() && sessionID_ != id)) return base::Fail(ErrBulkUnavailable);
  if (config_.agentContext && config_.beforeStart) {
    if (base::Error err = config_.beforeStart()) return base::Fail(err);
  }
  if (!dispatcher_) {
    base::Error err = config_.agentContext ? prepareWorkspaceLocked(id) : initializeLocked(id);
    if (err) return base::Fail(err);
  }
  auto workspace = ownerfile::EnsureDirectory(sessionRoot_ + "/workspace");
  if (!workspace) return base::Fail(ErrBulkWorkspace);
  auto receive = ownerfile::EnsureDirectory(*workspace + "/.qs-bulk-receive");
  if (!receive) return base::Fail(ErrBulkReceive);
  return cspapplicationruntime::NativeBulkRoots{*workspace, *receive};
}

bool lazyProductNativeCaller::localControlReady() {
  std::lock_guard lock(mu_);
  return dispatcher_ && !closed_ && !sessionID_.empty() &&
         (!agentEpoch_ || !agentEpoch_->ctx.Done());
}

base::Error lazyProductNativeCaller::localControl(const base::Context& ctx, std::string_view key) {
  std::shared_ptr<ProductNativeDispatcher> dispatcher;
  {
    std::lock_guard lock(mu_);
    if (!dispatcher_ || closed_ || sessionID_.empty() || (agentEpoch_ && agentEpoch_->ctx.Done()) ||
        ctx.Done())
      return ErrLocalCoreUnavailable;
    dispatcher = dispatcher_;
  }
  auto answer = dispatcher->LocalControl(ctx, key);
  return answer ? base::Error() : answer.error();
}

base::Error lazyProductNativeCaller::Close() { return shutdown(base::Error()); }

base::Error lazyProductNativeCaller::shutdown(const base::Error& reason) {
  std::shared_ptr<ProductNativeDispatcher> dispatcher;
  std::shared_ptr<epoch> current;
  std::string root;
  base::Error closeResult;
  {
    std::unique_lock lock(mu_);
    if (shutdownStarted_) {
      lock.unlock();
      (void)shutdownDone_.Wait(base::Context::Background());
      std::lock_guard again(mu_);
      return terminalError_;
    }
    shutdownStarted_ = true;
    closed_ = true;
    dispatcher = std::move(dispatcher_);
    dispatcher_.reset();
    sessionID_.clear();
    current = std::move(agentEpoch_);
    agentEpoch_.reset();
    root = sessionRoot_;
    closeResult = agentFailure_;
  }
  if (config_.LocalConsole) config_.LocalConsole->unregisterNativeControl(this);
  if (dispatcher) {
    if (current) {
      if (current->cancel) current->cancel();
      (void)current->done.Wait(base::Context::Background());
      closeResult = current->result();
    } else {
      closeResult = dispatcher->Close();
    }
  }
  localCalibrationOwner* calibration =
      config_.LocalConsole ? config_.LocalConsole->calibration() : nullptr;
  if (!closeResult && calibration != nullptr) calibration->endCore(this);
  base::Error removal;
  if (!root.empty()) {
    std::error_code ec;
    if (!closeResult) {
      std::filesystem::remove_all(root, ec);
      if (ec)
        removal =
            base::Error::New("product native session directory removal failed: " + ec.message());
    } else {
      // The directory stays for what the workspace holds, but no token
      // outlives the session in the clear.
      removeSessionFiles(root);
    }
  }
  std::lock_guard lock(mu_);
  if (!closeResult && !removal) sessionRoot_.clear();
  terminalError_ = base::Join({reason, closeResult, removal});
  shutdownDone_.Notify();
  return terminalError_;
}

void lazyProductNativeCaller::removeSessionFiles(const std::string& root) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (SessionFileName(name)) {
      std::error_code removed;
      std::filesystem::remove(it->path(), removed);
    }
  }
}

}  // namespace nativesession
