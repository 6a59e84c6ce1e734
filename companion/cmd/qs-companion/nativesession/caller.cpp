// The lazy native caller: configuration, forwarding, first use, epochs,
// bulk roots and shutdown.
#include <filesystem>

#include "base/clock.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cmd/qs-companion/productinvitation/mobile_invitation_reply.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/json_writer.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace nativesession {
namespace {

constexpr auto kMinimumSpan = std::chrono::seconds(5);
constexpr auto kMaximumSpan = std::chrono::hours(8);
constexpr std::string_view kEndpointPlaceholder = "http://127.0.0.1:1/unused";

bool ValidID(std::string_view s) { return !s.empty() && s.size() <= 128; }

void WipeString(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

// Unix seconds with the millisecond fraction, as a JSON number.
std::string SecondsText(std::int64_t ms) {
  std::string out = std::to_string(ms / 1000);
  std::int64_t fraction = ms % 1000;
  if (fraction < 0) fraction = -fraction;
  if (fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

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

struct lazyProductNativeCaller::epoch {
  base::Context ctx;
  std::function<void()> cancel;
  bool ownedJobs = false;
  std::shared_ptr<ProductNativeDispatcher> dispatcher;
  base::Signal done;
  std::mutex mu;
  base::Error err;  // under mu, set before done

  base::Error result() {
    std::lock_guard lock(mu);
    return err;
  }
};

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

base::Error lazyProductNativeCaller::prepareWorkspaceLocked(const std::string& sessionID) {
  if (closed_ || !ValidID(sessionID) || (!sessionID_.empty() && sessionID_ != sessionID))
    return ErrSessionRejected;
  if (config_.beforeStart) {
    if (base::Error err = config_.beforeStart()) return err;
  }
  if (sessionRoot_.empty()) {
    auto root = ownerfile::MkdirTemp(config_.RunRoot, "native-", *config_.Random);
    if (!root) return ErrWorkspace;
    sessionRoot_ = *root;
  }
  if (!ownerfile::EnsureDirectory(sessionRoot_ + "/workspace")) return ErrWorkspace;
  sessionID_ = sessionID;
  return base::Error();
}

base::Result<std::string> lazyProductNativeCaller::sessionDocument(const std::string& sessionID,
                                                                   base::WallTime now,
                                                                   std::int64_t continuousNs) {
  base::SecretBytes raw(32);
  config_.Random->Fill(raw.mutable_view());
  std::string token = base::EncodeBase64url(raw.view());
  raw.Clear();
  std::string localToken;
  if (config_.LocalConsole) {
    base::SecretBytes local(32);
    base::SystemRandom().Fill(local.mutable_view());
    localToken = base::EncodeBase64url(local.view());
  }
  const std::string expires = SecondsText(config_.ExpiresAt.UnixMillis().value_or(0));
  // Members in name order; the two times are fractional numbers, which the
  // shared writer does not write, so the object is put together here with
  // its string form.
  std::string out;
  out.reserve(2 * 65536);  // no reallocation leaves a copy of the tokens behind
  out.push_back('{');
  const auto member = [&out](std::string_view name) {
    if (out.size() > 1) out.push_back(',');
    cspwire::AppendJSONString(out, name);
    out.push_back(':');
  };
  const auto text = [&out](std::string_view value) { cspwire::AppendJSONString(out, value); };
  member("absolute_expires_at");
  out += expires;
  member("capabilities");
  out.push_back('[');
  for (std::size_t i = 0; i < config_.Capabilities.size(); ++i) {
    if (i > 0) out.push_back(',');
    text(config_.Capabilities[i]);
  }
  out.push_back(']');
  member("endpoint");
  text(kEndpointPlaceholder);
  member("expires_at");
  out += expires;
  member("idle_timeout_seconds");
  out += std::to_string(minProductIdleWindow(config_.ExpiresAt, now));
  if (!localToken.empty()) {
    member("local_control_token");
    text(localToken);
  }
  member("owner_time_reference");
  out += "{\"continuous_ns\":" + std::to_string(continuousNs) +
         ",\"utc_unix_ms\":" + std::to_string(now.UnixMillis().value_or(0)) + "}";
  if (config_.PlatformHost) {
    member("platform_host");
    out += "{\"endpoint\":";
    text(config_.PlatformHost->Endpoint);
    out += ",\"token\":";
    text(config_.PlatformHost->Token);
    out += ",\"session_id\":";
    text(config_.PlatformHost->SessionID);
    out.push_back('}');
  }
  member("session_id");
  text(sessionID);
  member("token");
  text(token);
  member("workspace");
  text(sessionRoot_ + "/workspace");
  out.push_back('}');
  WipeString(token);
  WipeString(localToken);
  return out;
}

base::Error lazyProductNativeCaller::initializeLocked(const std::string& sessionID) {
  if (closed_ || dispatcher_ || !ValidID(sessionID)) return ErrSessionRejected;
  if (base::Error err = prepareWorkspaceLocked(sessionID)) return err;

  base::Context epochCtx;
  std::function<void()> cancel;
  bool ownedJobs = false;
  if (config_.agentContext) {
    auto agent = config_.agentContext();
    if (!agent) return ErrAgentEpoch;
    // A context of the caller's own under the agent's, so that stopping the
    // epoch always ends it.
    auto own = base::WithCancel(agent->ctx);
    epochCtx = own.ctx;
    cancel = [c = own.cancel, stop = agent->stop] {
      c();
      if (stop) stop();
    };
    ownedJobs = agent->customerGoverned;
  } else {
    auto fresh = base::WithCancel(base::Context::Background());
    epochCtx = fresh.ctx;
    cancel = [c = fresh.cancel] { c(); };
  }
  bool handedOver = false;
  struct CancelUnlessStarted {
    bool& handedOver;
    std::function<void()>& cancel;
    ~CancelUnlessStarted() {
      if (!handedOver && cancel) cancel();
    }
  } guard{handedOver, cancel};

  auto boot = base::ReadBootTime();
  if (!boot) return ErrContinuousClock;
  const base::WallTime now = config_.Now();
  if (now.IsZero() || !(config_.ExpiresAt > now)) return ErrOwnerTime;

  auto document = sessionDocument(sessionID, now, boot->Nanos());
  if (!document) return document.error();
  std::string name = "session.json";
  if (config_.agentContext) {
    if (agentSequence_ == std::numeric_limits<std::uint64_t>::max()) {
      WipeString(*document);
      return ErrAgentEpochExhausted;
    }
    name = "agent-" + std::to_string(++agentSequence_) + ".json";
  }
  const std::string sessionFile = sessionRoot_ + "/" + name;
  if (base::Error err = writeExclusiveProductSession(sessionFile, *document)) return err;

  auto started = packageBinding_.revalidate();
  if (!started) return started.error();
  if (config_.beforeStart) {
    if (base::Error err = config_.beforeStart()) return err;
  }
  if (epochCtx.Done() || (config_.beforeAgentStart && config_.beforeAgentStart()))
    return ErrAgentEpoch;
  localCalibrationOwner* calibration =
      config_.LocalConsole ? config_.LocalConsole->calibration() : nullptr;
  if (calibration != nullptr) {
    if (base::Error err = calibration->beginCore(this)) return err;
  }

  auto dispatcher = config_.Start(started->python, started->core, sessionFile);
  if (!dispatcher || !*dispatcher) return ErrProcess;
  if (config_.LocalConsole) (*dispatcher)->SetLocalOutput(config_.LocalConsole->output());
  handedOver = true;
  auto e = startEpoch(epochCtx, cancel, ownedJobs, *dispatcher);
  if (config_.beforeStart) {
    if (base::Error err = config_.beforeStart()) {
      stopEpoch(e);
      return err;
    }
  }
  if (epochCtx.Done() || (config_.beforeAgentStart && config_.beforeAgentStart())) {
    stopEpoch(e);
    return ErrAgentEpoch;
  }
  dispatcher_ = *dispatcher;
  agentEpoch_ = e;
  return base::Error();
}

std::shared_ptr<lazyProductNativeCaller::epoch> lazyProductNativeCaller::startEpoch(
    base::Context ctx, std::function<void()> cancel, bool ownedJobs,
    std::shared_ptr<ProductNativeDispatcher> dispatcher) {
  auto e = std::make_shared<epoch>();
  e->ctx = std::move(ctx);
  e->cancel = std::move(cancel);
  e->ownedJobs = ownedJobs;
  e->dispatcher = std::move(dispatcher);
  // The epoch's end closes its core on the shared workers (closing may wait
  // for the core's clean-up); nothing waits on a thread of its own meanwhile.
  (void)e->ctx.OnEndOnWorkers([e] {
    base::Error err = e->ownedJobs ? e->dispatcher->CloseOwnedJobs() : e->dispatcher->Close();
    {
      std::lock_guard lock(e->mu);
      e->err = err;
    }
    if (e->cancel) e->cancel();
    e->done.Notify();
  });
  return e;
}

void lazyProductNativeCaller::stopEpoch(const std::shared_ptr<epoch>& e) {
  if (e->cancel) e->cancel();
  (void)e->done.Wait(base::Context::Background());
  if (base::Error err = e->result()) agentFailure_ = err;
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
