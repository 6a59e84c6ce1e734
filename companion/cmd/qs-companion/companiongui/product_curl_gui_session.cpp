// The pinned-curl session of the developer page (see the header note).
#include "companion/cmd/qs-companion/companiongui/product_curl_gui_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/random.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/random_token.h"
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_guide.h"
#include "companion/cspconnectioninfo/ip_address.h"

namespace companiongui {
namespace {

using namespace std::chrono_literals;

constexpr auto kCurlWindow = std::chrono::hours(1);

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The second controller's details as the page shows them.
guiCooperativeView cooperativeViewOf(const cspsessionhosts::CooperativeAdmissionPrompt& prompt) {
  guiCooperativeView v;
  v.Pending = true;
  if (!prompt.Overview.ActiveAttachments.empty()) {
    const auto& existing = prompt.Overview.ActiveAttachments.front();
    v.ExistingAgent = existing.ControllerName;
    v.Capabilities = joined(existing.Capabilities);
  }
  v.Profile = prompt.Candidate.Profile;
  v.Privilege = prompt.Candidate.PrivilegeLevel;
  v.SupervisorRights = joined(prompt.Candidate.SupervisorRights);
  v.RevocationRights = joined(prompt.Candidate.RevocationRights);
  v.GlobalRights = joined(prompt.Candidate.GlobalResourceRights);
  v.NewAgent = prompt.Candidate.ControllerName;
  v.NewCapabilities = joined(prompt.Candidate.Capabilities);
  return v;
}

// A copy of the prompt that shares nothing with the host's.
cspsessionhosts::CooperativeAdmissionPrompt copyOf(
    const cspsessionhosts::CooperativeAdmissionPrompt& prompt) {
  cspsessionhosts::CooperativeAdmissionPrompt out;
  out.Overview = prompt.Overview;
  out.Candidate = cspsessionhosts::cloneCooperativeCandidateOverview(prompt.Candidate);
  out.Confirmation = prompt.Confirmation;
  return out;
}

}  // namespace

base::Error validateProductCurlStart(std::string_view routeMode, std::string_view relayAddress,
                                     std::string_view lanAddress) {
  if (routeMode != cspsessionhosts::kRouteLAN && routeMode != cspsessionhosts::kRouteRelay &&
      routeMode != cspsessionhosts::kRouteAuto) {
    return ErrCurlRouteSelection;
  }
  if (routeMode != cspsessionhosts::kRouteRelay) {
    auto ip = cspconnectioninfo::ParseIPAddress(commandbase::TrimSpace(lanAddress));
    if (!ip || ip->IsUnspecified() || ip->IsLoopback() || ip->IsMulticast())
      return ErrCurlGUILANAddress;
  }
  if (routeMode != cspsessionhosts::kRouteLAN) {
    auto split = cspsessionhosts::splitHostPort(commandbase::TrimSpace(relayAddress));
    if (!split || split->Host.empty() || split->Port.empty()) return ErrCurlGUIRelayAddress;
  }
  return {};
}

base::Result<std::shared_ptr<productCurlGUISession>> startGUIProductCurlSessionWith(
    productCurlSessionPorts ports, productCurlStartRequest request) {
  if (!ports.verify || !ports.maintenanceTime || !ports.builders || !ports.nativeCaller ||
      !ports.startHost || !ports.guide) {
    return base::Fail(ErrCurlGUIListener);
  }
  if (base::Error err = validateProductCurlStart(request.RouteMode, request.RelayAddress,
                                                 request.LANPublicHost)) {
    return base::Fail(err);
  }
  if (base::Error err = ports.verify()) return base::Fail(err);
  auto at = ports.maintenanceTime();
  if (!at) return base::Fail(at.error());
  auto ms = at->UnixMillis();
  if (!ms) return base::Fail(ms.error());
  const cspcurl::Instant start{std::chrono::milliseconds(*ms)};
  const cspcurl::Instant end = start + kCurlWindow;

  std::shared_ptr<productCurlGUISession> s(new productCurlGUISession());
  s->ports_ = std::move(ports);
  s->request_ = request;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  s->status_ = kCurlStarting;
  s->expiresAt_ =
      base::WallTime::FromUnixMillis(*ms + std::chrono::milliseconds(kCurlWindow).count());

  // The host's callbacks reach the session while it lives; the host ends
  // before the session (Close, or the destructor's).
  std::weak_ptr<productCurlGUISession> weak = s;
  cspsessionhosts::LocalProductCurlConsent consent =
      [weak](const base::Context& c,
             const cspsessionhosts::ProductCurlConsentPrompt& p) -> base::Result<bool> {
    auto self = weak.lock();
    if (!self) return base::Fail(ErrCurlApprovalUnavailable);
    return self->confirmConsent(c, p);
  };
  cspsessionhosts::LocalProductCurlCooperativeConsent cooperative =
      [weak](const base::Context& c,
             const cspsessionhosts::CooperativeAdmissionPrompt& p) -> base::Result<bool> {
    auto self = weak.lock();
    if (!self) return base::Fail(ErrCurlCooperativeUnavailable);
    return self->confirmCooperative(c, p);
  };
  auto nativeCaller = s->ports_.nativeCaller;
  cspsessionhosts::ProductCurlCallerFactory callers =
      [nativeCaller](const cspsessionhosts::ProductCurlCallerConfig& c) {
        std::vector<std::string> capabilities = c.NativeCategories;
        std::sort(capabilities.begin(), capabilities.end());
        return nativeCaller(c.ExpiresAt, std::move(capabilities), c.Now);
      };
  auto config = cspsessionhosts::NewMaintenanceProductCurlConfig(
      *s->ports_.builders, start, end, request.RouteMode, std::move(consent), "0.0.0.0:0",
      std::string(commandbase::TrimSpace(request.LANPublicHost)),
      std::string(commandbase::TrimSpace(request.RelayAddress)), "", std::move(cooperative),
      std::move(callers));
  if (!config) {
    cancel();
    return base::Fail(config.error());
  }
  auto host = s->ports_.startHost(ctx, std::move(*config));
  if (!host) {
    cancel();
    return base::Fail(host.error());
  }
  s->host_ = *host;
  (void)s->wg_.Add(1);
  std::thread([s] { s->watchHost(); }).detach();
  (void)s->issue();
  return s;
}

productCurlGUISession::~productCurlGUISession() = default;

base::WallTime productCurlGUISession::now() const {
  auto t = ports_.maintenanceTime ? ports_.maintenanceTime()
                                  : base::Result<base::WallTime>(base::WallTime());
  return t ? *t : base::WallTime();
}

void productCurlGUISession::changed() const {
  if (ports_.changed) ports_.changed();
}

void productCurlGUISession::dropGuideLocked() {
  copyText_.Clear();
  publication_.clear();
}

bool productCurlGUISession::canIssueLocked() const {
  return host_ && !ctx_.Done() && !closing_ && !stopped_ && !issuing_ && copyText_.empty() &&
         publication_.empty() && !consent_ && !cooperative_;
}

bool productCurlGUISession::issue() {
  {
    std::lock_guard lock(mu_);
    if (!canIssueLocked()) return false;
    issuing_ = true;
    status_ = kCurlPreparing;
    err_.clear();
    (void)wg_.Add(1);
  }
  changed();
  std::thread([self = shared_from_this()] { self->runIssue(); }).detach();
  return true;
}

void productCurlGUISession::runIssue() {
  auto publication = host_->Issue(ctx_);
  base::Error err;
  base::SecretBytes guide;
  if (publication) {
    auto made = ports_.guide(*publication);
    if (made) {
      guide = std::move(*made);
    } else {
      err = made.error();
    }
    publication->WipeSecret();
  } else {
    err = publication.error();
  }
  if (completeIssue(std::move(guide), err, publication ? &*publication : nullptr)) {
    std::thread([self = shared_from_this(), id = publication->Descriptor.AttachmentID,
                 redeemBy = publication->Descriptor.RedeemByMS] {
      self->clearPublicationAt(id, redeemBy);
    }).detach();
  }
  changed();
  (void)wg_.Done();
}

bool productCurlGUISession::completeIssue(
    base::SecretBytes guide, const base::Error& err,
    const cspsessionhosts::ProductCurlPublication* publication) {
  std::lock_guard lock(mu_);
  issuing_ = false;
  if (closing_ || stopped_ || ctx_.Done()) {
    guide.Clear();
    return false;
  }
  if (err || publication == nullptr) {
    guide.Clear();
    status_ = kCurlNotIssued;
    err_ = err ? err.Message() : std::string(ErrCurlGUIListener.Message());
    return false;
  }
  copyText_ = std::move(guide);
  publication_ = publication->Descriptor.AttachmentID;
  status_ = kCurlWaiting;
  err_.clear();
  (void)wg_.Add(1);
  return true;
}

void productCurlGUISession::clearPublicationAt(std::string attachment, std::uint64_t redeemByMS) {
  base::Duration delay{};
  const base::WallTime current = now();
  if (auto nowMS = current.UnixMillis(); !current.IsZero() && nowMS) {
    const std::int64_t left = static_cast<std::int64_t>(redeemByMS) - *nowMS;
    if (left > 0) delay = std::chrono::milliseconds(left);
  }
  auto due = std::make_shared<base::Signal>();
  base::TimerService& timers = ports_.timers ? *ports_.timers : base::SharedTimers();
  base::Timer timer = timers.After(delay, [due] { due->Notify(); });
  const bool passed = !due->Wait(ctx_);
  timer.Stop();
  bool expired = false;
  if (passed) {
    std::lock_guard lock(mu_);
    if (publication_ == attachment) {
      dropGuideLocked();
      status_ = kCurlExpired;
      expired = true;
    }
  }
  if (expired) changed();
  (void)wg_.Done();
}

void productCurlGUISession::watchHost() {
  base::Error err = host_->Wait();
  {
    std::lock_guard lock(mu_);
    dropGuideLocked();
    consent_.reset();
    cooperative_.reset();
    issuing_ = false;
    stopped_ = true;
    if (!closing_) {
      status_ = kCurlStopped;
      if (err) err_ = err.Message();
    }
  }
  hostClosed_.Notify();
  changed();
  (void)wg_.Done();
}

base::Result<bool> productCurlGUISession::confirmConsent(
    const base::Context& ctx, const cspsessionhosts::ProductCurlConsentPrompt& prompt) {
  base::Random& random = ports_.random ? *ports_.random : base::SystemRandom();
  auto request = std::make_shared<consentRequest>();
  request->prompt = prompt;
  request->token = randomToken(random, 32);
  if (request->token.empty()) return base::Fail(ErrCurlDecisionBinding);
  {
    std::lock_guard lock(mu_);
    if (ctx_.Done() || closing_ || stopped_ || consent_)
      return base::Fail(ErrCurlApprovalUnavailable);
    // The redeemed descriptor's guide leaves the page.
    dropGuideLocked();
    consent_ = request;
    status_ = kCurlApprovalRequired;
  }
  changed();
  base::Result<decision> decided = awaitDecision(ctx, request->decided, [&] {
    if (consent_ == request) consent_.reset();
  });
  if (!decided) return base::Fail(decided.error());
  return decided->allow;
}

base::Result<bool> productCurlGUISession::confirmCooperative(
    const base::Context& ctx, const cspsessionhosts::CooperativeAdmissionPrompt& prompt) {
  base::Random& random = ports_.random ? *ports_.random : base::SystemRandom();
  auto request = std::make_shared<cooperativeRequest>();
  request->prompt = copyOf(prompt);
  request->token = randomToken(random, 32);
  if (request->token.empty()) return base::Fail(ErrCurlCooperativeBinding);
  {
    std::lock_guard lock(mu_);
    if (ctx_.Done() || closing_ || stopped_ || cooperative_)
      return base::Fail(ErrCurlCooperativeUnavailable);
    cooperative_ = request;
    status_ = kCurlCooperativeRequired;
  }
  changed();
  base::Result<decision> decided = awaitDecision(ctx, request->decided, [&] {
    if (cooperative_ == request) cooperative_.reset();
  });
  if (!decided) return base::Fail(decided.error());
  return decided->allow && decided->cooperative;
}

base::Result<productCurlGUISession::decision> productCurlGUISession::awaitDecision(
    const base::Context& ctx, base::OneSlot<decision>& decided,
    const std::function<void()>& withdrawLocked) {
  base::CancelableContext either = base::WithCancel(ctx);
  base::ContextLink link = either.cancel.Link(ctx_);
  base::Result<decision> taken = decided.Take(either.ctx);
  link.Undo();
  either.cancel();
  {
    std::lock_guard lock(mu_);
    withdrawLocked();
  }
  changed();
  if (!taken) {
    if (ctx_.Done()) return base::Fail(ctx_.Err());
    return base::Fail(ctx.Err() ? ctx.Err() : taken.error());
  }
  return taken;
}

bool productCurlGUISession::submitConsent(std::string_view token, bool allow) {
  {
    std::lock_guard lock(mu_);
    if (!consent_ || token.empty() || token != consent_->token) return false;
    if (!consent_->decided.Offer(decision{allow, false})) return false;
    consent_.reset();
    status_ = allow ? kCurlAuthorized : kCurlDenied;
  }
  changed();
  return true;
}

bool productCurlGUISession::submitCooperative(std::string_view token, bool allow,
                                              bool acknowledged) {
  {
    std::lock_guard lock(mu_);
    if (!cooperative_ || token.empty() || token != cooperative_->token) return false;
    if (allow && !acknowledged) return false;
    if (!cooperative_->decided.Offer(decision{allow, allow && acknowledged})) return false;
    cooperative_.reset();
    status_ = allow ? kCurlCooperativeAllowed : kCurlCooperativeDenied;
  }
  changed();
  return true;
}

guiProductCurlView productCurlGUISession::View() const {
  std::lock_guard lock(mu_);
  guiProductCurlView v;
  v.Enabled = true;
  v.Active = true;
  v.Issuing = issuing_;
  v.CanIssue = canIssueLocked();
  v.CopyText.assign(reinterpret_cast<const char*>(copyText_.data()), copyText_.size());
  v.Status = status_;
  v.Error = err_;
  v.RouteMode = request_.RouteMode;
  v.ExpiresAt = productconsole::rfc3339UTCSeconds(expiresAt_);
  if (consent_) {
    const cspsessionhosts::ProductCurlConsentPrompt& p = consent_->prompt;
    v.ConsentPending = true;
    v.DecisionToken = consent_->token;
    v.Agent = p.ControllerName;
    v.AgentID = fmt::format("{:09d}", p.ControllerPublicID);
    v.Profile = p.Profile;
    v.ApprovalRoute = p.RouteMode;
    v.ApprovalExpiresAt = productconsole::rfc3339UTCSeconds(p.ExpiresAt);
    v.Capabilities = joined(p.RequestedCapabilities);
  }
  if (cooperative_) {
    v.CooperativePending = true;
    v.DecisionToken = cooperative_->token;
    v.Agent = cooperative_->prompt.Candidate.ControllerName;
    v.Cooperative = cooperativeViewOf(cooperative_->prompt);
  }
  return v;
}

base::Error productCurlGUISession::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      dropGuideLocked();
      cancel_();
    }
    std::vector<base::Error> errs;
    if (host_) {
      errs.push_back(host_->Close());
      errs.push_back(host_->Wait());
    }
    (void)wg_.Wait(base::Context::Background());
    closeErr_ = base::Join(std::move(errs));
  });
  return closeErr_;
}

}  // namespace companiongui
