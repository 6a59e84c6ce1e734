#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"

#include <filesystem>
#include <system_error>

#include "base/bytes.h"
#include "base/clock.h"
#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/packaged_release_source.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/updatecheck/update_check.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/csplocalpackage/mobile_routed_login_host.h"

namespace mobilehost {

namespace {

constexpr std::int64_t kEpochMillis = 0;

bool allZero(const cspcompanionrecords::MobileControlEpoch& epoch) {
  for (std::uint8_t b : epoch) {
    if (b != 0) return false;
  }
  return true;
}

cspcompanionrecords::Settings initialMobileSettings() {
  cspcompanionrecords::Settings s;
  s.Domain = std::string(cspcompanionrecords::kSettingsDomain);
  s.Revision = 1;
  s.KeepWaiting = true;
  s.CooperativePilot = true;
  s.MaximumAttachments = 3;
  return s;
}

// The lane as the phone owner's authenticated control channel; a lane that
// also carries maintenance source claims offers them too.
class mobileLaneControl : public cspcompanionrecords::MobileCompanionAuthenticatedControl {
 public:
  explicit mobileLaneControl(std::shared_ptr<mobilelane::MobileProductControlLane> lane)
      : lane_(std::move(lane)) {}
  base::Result<std::string> DispatchControl(const base::Context& ctx,
                                            std::string_view request) override {
    return lane_->DispatchControl(ctx, request);
  }

 private:
  const std::shared_ptr<mobilelane::MobileProductControlLane> lane_;
};

class mobileLaneClaimingControl final
    : public mobileLaneControl,
      public cspcompanionrecords::mobileCompanionMaintenanceSourceControl {
 public:
  explicit mobileLaneClaimingControl(std::shared_ptr<mobilelane::stdioMobileProductLane> lane)
      : mobileLaneControl(lane), lane_(std::move(lane)) {}
  base::Result<std::string> ClaimMaintenanceSource(const base::Context& ctx,
                                                   std::string_view claim) override {
    return lane_->ClaimMaintenanceSource(ctx, claim);
  }

 private:
  const std::shared_ptr<mobilelane::stdioMobileProductLane> lane_;
};

std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl> laneControl(
    const std::shared_ptr<mobilelane::MobileProductControlLane>& lane) {
  if (auto stdio = std::dynamic_pointer_cast<mobilelane::stdioMobileProductLane>(lane)) {
    return std::make_shared<mobileLaneClaimingControl>(std::move(stdio));
  }
  return std::make_shared<mobileLaneControl>(lane);
}

}  // namespace

bool usableMobileProcessTime(base::WallTime t) {
  base::Result<std::int64_t> ms = t.UnixMillis();
  return ms && *ms >= kEpochMillis;
}

void wipeText(std::string& text) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

base::Result<std::shared_ptr<sealedMobileProductProcess>> openSealedMobileProductProcess(
    sealedMobileProcessSettings settings) {
  // 1. Take the expected manifest digest and refuse incomplete settings.
  const std::string digest = settings.expectedManifestDigest.empty()
                                 ? std::string(commandbase::buildIdentity().artifactSet)
                                 : settings.expectedManifestDigest;
  if (settings.root.empty() || settings.vaultPassphrase.empty() || settings.sessionID.empty() ||
      settings.nativeManifest.empty() || allZero(settings.controlEpoch) || !settings.lane ||
      !nativepackage::validProductSHA256(digest)) {
    return base::Fail(ErrMobileProcessConfig);
  }
  // 2. Verify the native package against that digest.
  base::Result<nativepackage::VerifiedProductNativePackage> verified =
      nativepackage::verifyProductNativePackage(settings.nativeManifest, digest);
  if (!verified) return base::Fail(verified.error());
  // 3. Take the clock, refuse an unusable time, and fill in the process from the settings.
  std::function<base::WallTime()> clock = settings.clock;
  if (!clock) clock = [] { return base::SystemWallClock().Now(); };
  if (!usableMobileProcessTime(clock())) return base::Fail(ErrMobileProcessClock);

  auto p = std::shared_ptr<sealedMobileProductProcess>(new sealedMobileProductProcess());
  p->mobileHostConfig_ = std::make_unique<csplocalpackage::MobileRoutedProductHostConfig>();
  p->root_ = settings.root;
  p->nativeManifest_ = settings.nativeManifest;
  p->manifestDigest_ = digest;
  p->nativePackage_ = std::move(*verified);
  p->developmentArms_ = settings.developmentArms;
  p->platformHost_ = settings.platformHost;
  p->presentationLane_ = settings.lane;
  p->release_ = settings.release;
  if (!p->release_) p->release_ = std::make_shared<commandbase::EmbeddedPackagedReleaseSource>();
  // 4. Make the feature gate in local mutation mode.
  p->gate_ = std::make_unique<cspfeature::Gate>(cspfeature::kMutationModeLocal);
  // 5, 6: the fresh policy goes into a vault that holds no settings yet,
  // whether this open creates it or a first start killed after making it left
  // it without them; stored settings stay.
  csplocalpackage::MobileCompanionPackageSettings package;
  package.Gate = p->gate_.get();
  package.Root = settings.root;
  package.Passphrase = settings.vaultPassphrase;
  package.CreateVault = true;
  package.Now = clock;
  package.InitialSettings = initialMobileSettings();
  package.InitialSettingsWhereNone = true;
  package.SecurityRelay = settings.securityRelay;
  std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl> control =
      laneControl(settings.lane);
  base::Result<csplocalpackage::MobileCompanionProductConfig> sealed =
      csplocalpackage::NewMobileCompanionProductConfig(package, settings.sessionID,
                                                       settings.controlEpoch, control);
  wipeText(package.Passphrase);
  wipeText(settings.vaultPassphrase);
  if (!sealed) return base::Fail(sealed.error());
  // 7. Open the mobile companion product.
  base::Result<std::shared_ptr<csplocalpackage::MobileCompanionProduct>> product =
      csplocalpackage::OpenMobileCompanionProduct(*sealed);
  if (!product) return base::Fail(product.error());
  p->product_ = *product;
  // From here on every failure undoes what was built.
  auto undo = [&](base::Error err) -> base::Result<std::shared_ptr<sealedMobileProductProcess>> {
    if (p->directCaller_) (void)p->directCaller_->Close();
    if (p->mobileCaller_) (void)p->mobileCaller_->Close();
    if (!p->nativeRoot_.empty()) {
      std::error_code removeErr;
      std::filesystem::remove_all(p->nativeRoot_, removeErr);
    }
    (void)p->product_->Close();
    // Nothing is left for the destructor's close to do.
    std::call_once(p->closeOnce_, [] {});
    return base::Fail(std::move(err));
  };
  // 8-18: the identity, the policy check, the native run root, the time, the
  // lifetime, the native callers, the login host and the paths.
  if (base::Error err = p->finishOpening(settings, clock)) return undo(std::move(err));
  return p;
}

}  // namespace mobilehost
