#include "companion/cspsessionhosts/product_curl_host.h"

#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/worker_pool.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspidentity/public_id.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/rawendpoint/server.h"

namespace cspsessionhosts {
namespace {

cspcurl::Instant instant(base::WallTime t) {
  return cspcurl::Instant(std::chrono::milliseconds(t.UnixMillis().value_or(0)));
}

bool targetValid(const productCurlTarget& t) {
  return !t.endpointType.empty() && !t.endpointID.empty() && !t.audience.empty() &&
         !t.realm.Validate() && !t.requestedCapabilities.empty() && t.nativeCategories;
}

// Runs `release` when the scope ends.
template <typename F>
struct deferred {
  F release;
  ~deferred() { release(); }
};
template <typename F>
deferred(F) -> deferred<F>;

}  // namespace

base::Result<std::string> randomProductCurlHex(std::size_t n) {
  base::SecretBytes bytes(n);
  base::SystemRandom().Fill(bytes.mutable_view());
  return base::ToHex(bytes.view());
}

base::Result<std::shared_ptr<ProductCurlHost>> StartProductCurlHost(
    ProductCurlPackage* package, const ProductConsentBuilders& builders, const base::Context& ctx,
    ProductCurlConfig config, ProductCurlFrontFactory fronts) {
  auto runtime = package ? package->runtime() : nullptr;
  if (!runtime || ctx.Done() || !config.now() || !config.callers() || !config.confirmConsent())
    return base::Fail(ErrPackageHost);
  config = config.WithClock([runtime] { return runtime->currentTime(); });

  auto material = package->companionIdentityMaterial();
  if (!material) return base::Fail(ErrCurlIdentity);
  material->PrivateKey.Clear();  // only the binding is used
  const cspidentity::Binding binding = material->Binding;
  if (binding.Validate()) return base::Fail(ErrCurlIdentity);

  auto completed = builders.productConsentForCompanion(config.consent(), binding);
  if (!completed) return base::Fail(completed.error());
  productCurlTarget target{
      std::string(kCompanionEndpointType), completed->EndpointID,
      std::string(kCompanionAudience),     binding.Realm,
      std::move(completed->Consent),       config.consent().EffectiveCapabilities,
      productCurlNativeCategories};
  return ProductCurlHost::startProductCurlHost(ctx, std::move(runtime), std::move(target),
                                               std::move(config), std::move(fronts));
}

base::Result<std::shared_ptr<ProductCurlHost>> ProductCurlHost::startProductCurlHost(
    const base::Context& ctx, std::shared_ptr<ProductCurlHostRuntime> runtime,
    productCurlTarget target, ProductCurlConfig config, ProductCurlFrontFactory fronts) {
  if (!runtime || ctx.Done() || !targetValid(target) || !config.now() || !config.callers() ||
      !config.confirmConsent() || !fronts)
    return base::Fail(ErrCurlTarget);
  auto manager = runtime->NewCurlManager();
  if (!manager) return base::Fail(manager.error());

  const base::WallTime now = config.now()();
  auto soonest = now.Add(std::chrono::seconds(5));
  if (now.IsZero() || !soonest || !(config.expiresAt() > *soonest))
    return base::Fail(ErrCurlDeadline);

  std::shared_ptr<const cspproductadmission::Admission> admission;
  if (config.mode() != kRouteLAN) {
    auto packaged = runtime->packagedProductRelease(now);
    if (!packaged) return base::Fail(ErrProductRelease);
    // The admission keeps copies of the roots; the package's go at once.
    auto built = cspproductadmission::New(packaged->Release, packaged->Roots);
    for (base::Bytes& root : packaged->Roots) base::Wipe(root);
    if (!built) return base::Fail(ErrProductAdmission);
    admission = std::make_shared<const cspproductadmission::Admission>(std::move(*built));
  }

  auto route = randomProductCurlHex(32);
  if (!route) return base::Fail(route.error());
  auto identity = rawendpoint::NewIdentity(*route + config.sniSuffix(), config.expiresAt());
  if (!identity) return base::Fail(identity.error());

  auto supervisor = runtime->supervisor();
  if (!supervisor) return base::Fail(ErrApplicationComposition);
  cspcurl::Binding binding{target.endpointID, identity->SPKIPin, target.audience, *route,
                           supervisor->BootGeneration().bytes()};

  auto factory = newProductCurlApplicationFactory(runtime, target.endpointType, target.endpointID,
                                                  target.nativeCategories, config.callers());
  if (!factory) return base::Fail(factory.error());

  if (!config.lifetime()) return base::Fail(cspcontinuous::ErrLimitContextUnavailable);
  auto hostContext = config.lifetime()->Context(ctx);
  if (!hostContext) return base::Fail(hostContext.error());

  auto host = std::shared_ptr<ProductCurlHost>(new ProductCurlHost());
  host->runtime_ = std::move(runtime);
  host->manager_ = std::move(*manager);
  host->binding_ = binding;
  host->identity_ = std::move(*identity);
  host->productAdmission_ = std::move(admission);
  host->consent_ = newProductCurlLocalConsent(
      ProductCurlConsentInputs{binding, config.expiresAt(), config.consent().EffectiveCapabilities,
                               target.consent, config.mode(), config.confirmConsent(), supervisor});
  host->target_ = std::move(target);
  host->config_ = std::move(config);
  host->ctx_ = hostContext->ctx;
  host->cancel_ = hostContext->cancel;

  auto front = fronts(ProductCurlFrontConfig{
      host->manager_, host->binding_, host->identity_.Clone(), host->consent_, std::move(*factory),
      host->ctx_, host->config_.now(), host->config_.authorizationStateChanged()});
  if (!front || !*front) {
    host->cancel_();
    return base::Fail(front ? ErrCurlTarget : front.error());
  }
  host->server_ = std::move(*front);

  if (base::Error err = host->startRoutes()) {
    (void)host->Close();
    return base::Fail(err);
  }
  host->startExpiryTask();
  if (base::Error err = host->runtime_->registerOwned(host)) {
    (void)host->Close();
    return base::Fail(err);
  }
  // The close task: once the host context ends, Close runs on a worker (it
  // may block, which the timer thread must not).
  host->ctx_.OnEndOnWorkers([self = host] { (void)self->Close(); });
  return host;
}

base::Error ProductCurlHost::startRoutes() {
  if (config_.mode() != kRouteRelay) {
    auto ip = productCurlListenAddress(config_.lanListen(), config_.lanPublicHost());
    if (!ip) return ip.error();
    auto listener = cspcarrier::TCPListener::Listen(cspcarrier::NetAddress{*ip, 0});
    if (!listener) return listener.error();
    std::shared_ptr<cspcarrier::TCPListener> lan = std::move(*listener);
    const std::uint16_t port = lan->Addr().port;
    if (port == 0) {
      lan->Close();
      return ErrCurlLANAddress;
    }
    auto ready = std::make_shared<base::Signal>();
    ready_.push_back(ready);
    auto server = std::make_shared<rawendpoint::DirectServer>();
    server->Identity = identity_.Clone();
    server->Replies = server_->Replies();
    server->Ready = [ready] { ready->Notify(); };
    (void)routeUses_.Add(1);
    std::thread([self = shared_from_this(), server, lan] {
      self->runRoute([&] {
        base::Error err = server->Serve(self->ctx_, lan.get());
        lan->Close();
        return err;
      });
    }).detach();
    candidates_.push_back(
        productCurlCandidate(kRouteLAN, identity_.Host,
                             productCurlLANAddress(config_.lanPublicHost(), std::to_string(port))));
  }
  if (config_.mode() != kRouteLAN) {
    auto ready = std::make_shared<base::Signal>();
    ready_.push_back(ready);
    auto server = std::make_shared<rawendpoint::Server>();
    server->RelayAddress = config_.relayAddress();
    server->RouteHandle = binding_.Route;
    server->Identity = identity_.Clone();
    server->Replies = server_->Replies();
    server->ProductAdmission = productAdmission_.get();
    server->Ready = [ready] { ready->Notify(); };
    (void)routeUses_.Add(1);
    std::thread([self = shared_from_this(), server] {
      self->runRoute([&] { return server->Serve(self->ctx_); });
    }).detach();
    candidates_.push_back(
        productCurlCandidate(kRouteRelay, identity_.Host, config_.relayAddress()));
  }
  for (const auto& ready : ready_) {
    auto [wait, stop] = base::WithTimeout(ctx_, kRouteReadiness, base::SystemContinuousClock());
    base::Error err = ready->Wait(wait);
    stop();
    if (err) return ctx_.Done() ? ctx_.Err() : ErrRouteReadiness;
  }
  return ctx_.Err();
}

void ProductCurlHost::runRoute(const std::function<base::Error()>& work) {
  base::Error err = work();
  if (!ctx_.Done()) {
    joinCloseError(err ? err : ErrRouteStopped);
    cancel_();
  }
  (void)routeUses_.Done();
}

void ProductCurlHost::startExpiryTask() {
  const auto wait = productCurlOwnerRemaining(config_.expiresAt(), config_.now()());
  (void)expiryUses_.Add(1);
  auto timer = base::WithTimeout(ctx_, wait, base::SystemContinuousClock());
  timer.ctx.OnEnd([self = shared_from_this(), stop = timer.cancel] {
    if (!self->ctx_.Done()) self->cancel_();
    stop();
    (void)self->expiryUses_.Done();
  });
}

void ProductCurlHost::joinCloseError(base::Error err) {
  if (!err) return;
  std::lock_guard lock(mu_);
  closeErr_ = base::Join({closeErr_, std::move(err)});
}

base::Error ProductCurlHost::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return closeErr_;
    closed_ = true;
    cancel_();
  }
  revokeIssued(kReasonHostClosed);
  (void)issueUses_.Wait(base::Context::Background());
  revokeIssued(kReasonHostClosed);
  (void)routeUses_.Wait(base::Context::Background());
  base::Error frontErr = server_ ? server_->Close() : base::Error();
  (void)expiryUses_.Wait(base::Context::Background());
  std::lock_guard lock(mu_);
  closeErr_ = base::Join({closeErr_, frontErr});
  closeDone_->Notify();
  return closeErr_;
}

base::Error ProductCurlHost::Wait() {
  (void)closeDone_->Wait(base::Context::Background());
  std::lock_guard lock(mu_);
  return closeErr_;
}

void ProductCurlHost::closeRuntime() {
  (void)Close();
  (void)Wait();
}

std::map<cspcurl::AttachmentID, std::uint8_t> ProductCurlHost::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

void ProductCurlHost::revokeIssued(std::string_view reason) {
  std::vector<cspcurl::AttachmentID> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, state] : issued_) ids.push_back(id);
  }
  const base::WallTime now = config_.now()();
  for (const auto& id : ids) joinCloseError(manager_->Revoke(id, reason, instant(now)));
}

base::Result<ProductCurlPublication> ProductCurlHost::Issue(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ErrPublicationRejected);
  base::WallTime now;
  base::Result<base::WallTime> redeemBy = base::Fail(ErrPublicationExpired);
  {
    std::lock_guard lock(mu_);
    if (closed_ || ctx_.Done()) return base::Fail(ErrHostClosed);
    (void)issueUses_.Add(1);
    now = config_.now()();
    if (now.IsZero()) {
      (void)issueUses_.Done();
      return base::Fail(ErrMaintenanceTime);
    }
    redeemBy = productCurlRedeemBy(now, config_.expiresAt(), descriptorLifetime_);
  }
  deferred leave{[this] { (void)issueUses_.Done(); }};
  if (!redeemBy) return base::Fail(redeemBy.error());

  auto [issueCtx, issueCancel] = base::WithCancel(ctx_);
  base::ContextLink link = issueCancel.Link(ctx);
  deferred unlink{[&link, cancel = issueCancel] {
    link.Undo();
    cancel();
  }};

  const cspidentity::PublicID publicID = cspidentity::randomPublicID();
  cspcurlruntime::ControllerMetadata controller{"Curl Agent " + publicID.Wire(), publicID,
                                                target_.realm, kControllerReconnectWindow};
  cspcurl::IssueRequest request{binding_, target_.requestedCapabilities,
                                target_.requestedCapabilities, instant(*redeemBy),
                                instant(config_.expiresAt())};

  cspcurl::AttachmentID reviewed{};
  const base::Context reviewCtx = issueCtx;
  cspcurlruntime::ProposalReview review =
      [this, &reviewed, reviewCtx](
          const cspcurl::AttachmentID& id,
          const attachsupervisor::AttachmentProposal& proposal) -> base::Error {
    pruneIssued();
    {
      std::lock_guard lock(mu_);
      if (closed_ || ctx_.Done()) return ErrClosedDuringProposal;
      reviewed = id;
      issued_[id] = 1;
    }
    return reviewCooperative(reviewCtx, proposal);
  };
  auto descriptor = manager_->IssueWithProposalReview(request, controller, review, instant(now));
  if (!descriptor) {
    base::Error cleanup = cleanupIssued(kReasonIssueFailed, reviewed);
    return base::Fail(base::Join({descriptor.error(), cleanup}));
  }
  auto id = cspcurl::DescriptorAttachmentID(*descriptor);
  if (!id) {
    descriptor->WipeSecret();
    base::Error cleanup = cleanupIssued(kReasonDescriptorParseFailed, reviewed);
    return base::Fail(base::Join({id.error(), cleanup}));
  }
  std::vector<ProductCurlRouteCandidate> candidates;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      descriptor->WipeSecret();
      base::Error cleanup = cleanupIssued(kReasonClosedDuringIssue, *id);
      return base::Fail(base::Join({ErrClosedDuringPublication, cleanup}));
    }
    issued_[*id] = 2;
    candidates = candidates_;
  }
  scheduleDescriptorExpiry(*redeemBy, *id);

  ProductCurlPublication p;
  p.Version = kPublicationVersion;
  p.Profile = std::string(cspcurl::kProfile);
  p.RouteMode = config_.mode();
  p.EndpointHost = identity_.Host;
  p.SPKIPin = identity_.SPKIPin;
  p.ExpiresAt = config_.expiresAt();
  p.FallbackBeforeRequestOnly = config_.mode() == kRouteAuto;
  p.Candidates = std::move(candidates);
  p.Descriptor = std::move(*descriptor);
  return p;
}

base::Error ProductCurlHost::reviewCooperative(
    const base::Context& ctx, const attachsupervisor::AttachmentProposal& proposal) {
  if (!runtime_->CooperativeAdmissionOverview().SecondControllerWarningRequired)
    return base::Error();
  const LocalProductCurlCooperativeConsent confirm = config_.confirmCooperative();
  if (!confirm) return ErrCooperativeConfirmationRequired;
  auto prompt = runtime_->PrepareCooperativeAdmission(nullptr, proposal);
  if (!prompt) return prompt.error();
  auto approved =
      invokeProductCurlDecision(ctx, [confirm, ctx, p = *prompt] { return confirm(ctx, p); });
  if (!approved) return approved.error();
  if (!*approved) return ErrCooperativeDenied;
  return runtime_->ConfirmCooperativeAdmission(prompt->Confirmation);
}

void ProductCurlHost::pruneIssued() {
  std::vector<cspcurl::AttachmentID> published;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, state] : issued_)
      if (state == 2) published.push_back(id);
  }
  auto supervisor = runtime_->supervisor();
  for (const auto& id : published) {
    auto a = supervisor ? supervisor->Attachment(attachsupervisor::AttachmentID(id)) : nullptr;
    if (a && !attachsupervisor::Terminal(a->State())) continue;
    std::lock_guard lock(mu_);
    issued_.erase(id);
  }
}

base::Error ProductCurlHost::cleanupIssued(std::string_view reason,
                                           const cspcurl::AttachmentID& id) {
  if (base::crypto::IsAllZero(base::ByteView(id))) return base::Error();
  if (base::Error err = manager_->Revoke(id, reason, instant(config_.now()()))) return err;
  std::lock_guard lock(mu_);
  issued_.erase(id);
  return base::Error();
}

void ProductCurlHost::scheduleDescriptorExpiry(base::WallTime redeemBy,
                                               const cspcurl::AttachmentID& id) {
  const auto wait = productCurlOwnerRemaining(redeemBy, config_.now()());
  (void)expiryUses_.Add(1);
  auto timer = base::WithTimeout(ctx_, wait, base::SystemContinuousClock());
  timer.ctx.OnEnd([self = shared_from_this(), stop = timer.cancel, redeemBy, id] {
    stop();
    if (self->ctx_.Done()) {
      (void)self->expiryUses_.Done();
      return;
    }
    // The broker's verdict touches the vault: not on the timer thread.
    base::SharedWorkers().Post([self, redeemBy, id] {
      auto verdict = self->manager_->ExpireAttachment(id, instant(redeemBy));
      if (verdict.Err) {
        self->joinCloseError(verdict.Err);
      } else if (verdict.Expired) {
        std::lock_guard lock(self->mu_);
        self->issued_.erase(id);
      }
      (void)self->expiryUses_.Done();
    });
  });
}

}  // namespace cspsessionhosts
