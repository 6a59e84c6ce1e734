// The sealed process's own parts over its life (mobile_sealed_process.h):
// the native callers it makes, its bootstrap admission and clock, and its end.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "companion/cmd/qs-companion/commandbase/packaged_release_source.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productbootstrap/admission.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/csplocalpackage/mobile_routed_login_host.h"

namespace mobilehost {

sealedMobileProductProcess::~sealedMobileProductProcess() { (void)close(); }

std::shared_ptr<nativesession::productNativeSessions> sealedMobileProductProcess::newNativeCaller(
    base::WallTime expiresAt, std::function<base::WallTime()> now) {
  nativesession::productNativeCallerConfig config;
  config.RunRoot = nativeRoot_;
  config.Manifest = nativeManifest_;
  config.ManifestHash = manifestDigest_;
  config.ExpiresAt = expiresAt;
  config.Capabilities = nativesession::productNativeCategories();
  config.Now = std::move(now);
  config.PlatformHost = platformHost_;
  // The callers outlive no process: close closes them first.
  config.DirectInvitation = [self = weak_from_this()]() -> std::pair<std::string, base::WallTime> {
    if (auto p = self.lock()) return p->currentDirectInvitation();
    return {};
  };
  return nativesession::productNativeSessions::New(std::move(config));
}

base::Result<cspproductadmission::Admission> sealedMobileProductProcess::bootstrapAdmission() {
  return productbootstrap::packagedCompanionBootstrapAdmission(*release_, currentTime());
}

base::WallTime sealedMobileProductProcess::currentTime() {
  if (!now_) return {};
  return now_();
}

}  // namespace mobilehost
