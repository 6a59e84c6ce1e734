// The developer page's start of the product curl host over the open
// portable package: the configuration on the runtime's clock and the target
// built for this companion, then the host start (product_curl_host.cpp).
#include "companion/cspsessionhosts/product_curl_host.h"

#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspsessionhosts/product_curl_application.h"

namespace cspsessionhosts {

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

}  // namespace cspsessionhosts
