// The lazy native caller's session: its workspace and session document, the
// first use that starts the core, and the epochs of its dispatcher.
#include "base/clock.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/nativesession/caller_internal.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cspwire/json_writer.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace nativesession {
namespace {

using caller_internal::ValidID;

constexpr std::string_view kEndpointPlaceholder = "http://127.0.0.1:1/unused";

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

}  // namespace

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

}  // namespace nativesession
