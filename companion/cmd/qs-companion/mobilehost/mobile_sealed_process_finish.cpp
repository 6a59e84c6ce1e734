// The Mobile product process's opening once its product is open
// (sealedMobileProductProcess::finishOpening, mobile_sealed_process.h).
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/bytes.h"
#include "base/random.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productmedia/product_media.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/csplocalpackage/mobile_routed_login_host.h"

namespace mobilehost {

namespace {

// The native run root: a fresh "native-XXXXXX" in the root, owner-only.
base::Result<std::string> makeNativeRoot(const std::string& root) {
  std::string path = (std::filesystem::path(root) / "native-XXXXXX").string();
  if (::mkdtemp(path.data()) == nullptr) return base::Fail(ErrMobileNativeRunRoot);
  if (::chmod(path.c_str(), 0700) != 0) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return base::Fail(ErrMobileNativeRunRoot);
  }
  return path;
}

}  // namespace

base::Error sealedMobileProductProcess::finishOpening(
    const sealedMobileProcessSettings& settings, const std::function<base::WallTime()>& clock) {
  // 8. Ensure the companion identity.
  csplocalpackage::LocalIdentityConfig identity;
  identity.Realm = cspidentity::Realm(settings.realm);
  identity.DisplayName = settings.displayName;
  identity.Random = nullptr;
  identity.Clock = clock;
  base::Result<cspidentity::Binding> binding = product_->EnsureCompanionIdentity(identity);
  if (!binding) return binding.error();
  // 9. Require the mobile product policy in the stored settings.
  cspcompanionrecords::Settings current = product_->Settings();
  if (!current.KeepWaiting || !current.CooperativePilot || current.MaximumAttachments != 3) {
    return ErrMobileProductPolicy;
  }
  // 10. Make the native run root.
  base::Result<std::string> nativeRoot = makeNativeRoot(settings.root);
  if (!nativeRoot) return nativeRoot.error();
  nativeRoot_ = *nativeRoot;
  // 11. Take time from the product's maintenance clock; require a usable one now.
  std::weak_ptr<csplocalpackage::MobileCompanionProduct> weakProduct = product_;
  now_ = [weakProduct]() -> base::WallTime {
    auto product = weakProduct.lock();
    if (!product) return {};
    return product->MaintenanceTime().value_or(base::WallTime());
  };
  base::Result<base::WallTime> maintenance = product_->MaintenanceTime();
  if (!maintenance || !usableMobileProcessTime(*maintenance)) {
    return csplocalpackage::ErrMobileMaintenanceTimeUnavailable;
  }
  // 12. Start the initial lifetime and set the direct expiry at its end.
  base::Result<std::shared_ptr<cspcontinuous::Limit>> lifetime =
      settings.continuousClock
          ? cspcontinuous::newLimit(settings.continuousClock, kMobileInitialLifetime)
          : cspcontinuous::NewLimit(kMobileInitialLifetime);
  if (!lifetime) return lifetime.error();
  initialLifetime_ = *lifetime;
  base::Result<base::WallTime> directExpiry = maintenance->Add(kMobileInitialLifetime);
  if (!directExpiry) return directExpiry.error();
  expiresAt_ = *directExpiry;
  // 13, 14. Make the direct and the mobile native callers.
  directCaller_ = newNativeCaller(expiresAt_, now_);
  mobileCaller_ = newNativeCaller(base::WallTime(), now_);
  // 15. Take the computer ID from the companion's public ID.
  computerID_ = binding->PublicID.Wire();
  // 16. Configure the mobile login host.
  mobileHostConfig_->caller = mobileCaller_;
  mobileHostConfig_->endpointID = "companion:" + computerID_;
  mobileHostConfig_->random = nullptr;
  mobileHostConfig_->mediaSignal =
      productmedia::productMediaSignalHandler({settings.root}, nativePackage_);
  // 17. Draw a random public route.
  base::Bytes route(32);
  base::SystemRandom().Fill(route);
  idRoute_ = base::ToHex(route);
  if (idRoute_.size() != 64) return ErrMobilePublicRoute;
  // 18. Set the media signal handler and the access file paths.
  mediaSignal_ = productmedia::productMediaSignalHandler({settings.root}, nativePackage_);
  localAccessPath_ =
      (std::filesystem::path(settings.root) / producthost::kDirectAccessFileName).string();
  lanAccessPath_ = (std::filesystem::path(settings.root) / kLANAccessFileName).string();
  return {};
}

}  // namespace mobilehost
