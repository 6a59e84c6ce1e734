// The product curl host's start: the target and deadline checks, the
// host's identity, application factory and front, then its routes
// (product_curl_host_routes.cpp) and its expiry task.
#include "companion/cspsessionhosts/product_curl_host.h"

#include "base/bytes.h"
#include "base/clock.h"
#include "base/random.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspsessionhosts/product_curl_application.h"
#include "companion/cspsessionhosts/product_curl_consent.h"

namespace cspsessionhosts {
namespace {

bool targetValid(const productCurlTarget& t) {
  return !t.endpointType.empty() && !t.endpointID.empty() && !t.audience.empty() &&
         !t.realm.Validate() && !t.requestedCapabilities.empty() && t.nativeCategories;
}

}  // namespace

base::Result<std::string> randomProductCurlHex(std::size_t n) {
  base::SecretBytes bytes(n);
  base::SystemRandom().Fill(bytes.mutable_view());
  return base::ToHex(bytes.view());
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

}  // namespace cspsessionhosts
