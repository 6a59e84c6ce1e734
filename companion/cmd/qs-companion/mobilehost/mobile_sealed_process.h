// sealedMobileProductProcess: the open Mobile-started product.
//
// openSealedMobileProductProcess turns the host's checked settings into an
// ephemeral Mobile product (its own vault, runtime and identity), the native
// callers that run admitted operations through the packaged core, the
// configuration of the Login host that serves controllers reached through the
// phone, and the paths of the files the host publishes for its parent
// ("direct-access.json", "direct-status.json", "lan-access.json" and the
// wormhole views, all in the product root). Every failure of the opening
// undoes what was built: the native callers closed, the native run root
// removed, the product closed.
//
// Three roads use the process:
//   - the Mobile-routed Login host (activateMobileHost / runMobileLogin /
//     retireMobileHost) and the owner's detach control (handleDetach), in
//     mobile_sealed_process_serving.cpp with the close;
//   - the LAN listener (mobile_lan_access.cpp): start, park, resume;
//   - the direct offers (mobile_direct_offers.cpp): prepare, run with the
//     local guide (mobile_direct_local_guide.cpp), abandon.
//
// Close runs once and never stops early; every later call returns the first
// close's error. Order: the direct status file, the LAN (invitation, context,
// listener, caller, then every retired listener, then the access file), the
// local guide, the Login host, the direct caller, the Mobile caller, the
// product, the native run root.
//
// Locks (never two at once, never held across a close of a caller):
//   mobileHostMu_   reader-writer; logins read, activation and retirement write
//   directCallerMu_ the direct caller, the direct run count, the direct expiry
//   lanMu_          the retired LAN listeners
//   bootstrapMu_    the local direct bootstrap
// The LAN's admitting fields are changed only on the serve loop's task (start,
// park, resume) and by close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/commandbase/build_variant.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_process.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cmd/qs-companion/producthost/direct_stage_status.h"
#include "companion/cspapplication/server.h"
#include "companion/cspcompanionrecords/mobile_companion_identifiers.h"
#include "companion/cspproductadmission/admission.h"

namespace cspcarrier {
class Conn;
}  // namespace cspcarrier
namespace cspfeature {
class Gate;
}  // namespace cspfeature
namespace csplocalpackage {
class MobileCompanionProduct;
class MobileRoutedProductHost;
struct MobileRoutedProductHostConfig;
}  // namespace csplocalpackage

namespace cspsessionhosts {
class DirectLANHost;
}  // namespace cspsessionhosts

namespace continuous {
class Clock;
}  // namespace continuous
namespace csplocalaccess {
struct PresentationNotice;
}  // namespace csplocalaccess
namespace cspcontinuous {
class Limit;
}  // namespace cspcontinuous
namespace nativesession {
class productNativeSessions;
}  // namespace nativesession
namespace productbootstrap {
class productBootstrap;
}  // namespace productbootstrap
namespace productinvitation {
class productInvitation;
}  // namespace productinvitation
namespace productlan {
class retiredProductLAN;
}  // namespace productlan
namespace updatecheck {
class PackagedProductReleaseSource;
}  // namespace updatecheck

namespace mobilehost {

inline const base::FixedError ErrMobileProcessConfig{
    "Mobile-started Companion product configuration rejected"};
inline const base::FixedError ErrMobileProcessClock{
    "Mobile-started Companion product clock rejected"};
inline const base::FixedError ErrMobileProductPolicy{
    "Mobile-started Companion requires the three-controller product policy"};
inline const base::FixedError ErrMobileNativeRunRoot{
    "Mobile-started Companion native run root unavailable"};
inline const base::FixedError ErrMobileNativeRunRootRemoval{
    "Mobile-started Companion native run root removal failed"};
inline const base::FixedError ErrMobilePublicRoute{"local Companion public route unavailable"};
inline const base::FixedError ErrMobileLoginHostUnavailable{
    "Mobile-started Companion Login Host unavailable"};
// LAN (mobile_lan_access.cpp).
inline const base::FixedError ErrMobileLANStart{"Mobile Companion LAN start rejected"};
inline const base::FixedError ErrMobileLANPassword{"Mobile Companion LAN password unavailable"};
inline const base::FixedError ErrMobileLANLifetime{"Mobile Companion LAN lifetime unavailable"};
inline const base::FixedError ErrMobileLANLifetimeExpired{
    "Mobile Companion LAN lifetime expired or unavailable"};
inline const base::FixedError ErrMobileLANDisplay{"Mobile Companion LAN display unavailable"};
// Direct offers (mobile_direct_offers.cpp).
inline const base::FixedError ErrMobileDirectWindow{
    "Mobile-started Companion direct authorization window unavailable"};
inline const base::FixedError ErrLocalDirectAccess{"local Companion direct access unavailable"};
inline const base::FixedError ErrLocalDirectAdmission{
    "local Companion direct product admission unavailable"};
inline const base::FixedError ErrLocalDirectBootstrapActive{
    "local Companion direct bootstrap already active"};

inline constexpr std::string_view kLANAccessFileName = "lan-access.json";
inline constexpr std::string_view kLANWormholeAccessFileName = "lan-wormhole-access.json";
inline constexpr std::uint16_t kMobileLANPort = 47641;
inline constexpr auto kMobileInitialLifetime = std::chrono::hours(8);

// What the opening needs of the host's configuration, and the ports a host
// may replace (each absent one takes the system's).
struct sealedMobileProcessSettings {
  std::string root;
  std::string vaultPassphrase;
  std::string realm;
  std::string displayName;
  std::string sessionID;
  cspcompanionrecords::MobileControlEpoch controlEpoch{};
  std::string nativeManifest;
  std::string securityRelay;
  std::optional<nativesession::localPlatformHost> platformHost;
  commandbase::developmentProductConsentArms developmentArms;
  std::shared_ptr<mobilelane::MobileProductControlLane> lane;
  std::function<base::WallTime()> clock;  // the local wall clock in UTC when absent

  // The expected digest of the packaged runtime manifest; the one built into
  // the program when empty.
  std::string expectedManifestDigest;
  // The continuous clock of the initial lifetime; the system's when absent.
  std::shared_ptr<continuous::Clock> continuousClock;
  // The packaged release the bootstrap admissions are made of; the one
  // embedded in the program when absent.
  std::shared_ptr<updatecheck::PackagedProductReleaseSource> release;
};

class sealedMobileProductProcess final
    : public mobileProductProcess,
      public std::enable_shared_from_this<sealedMobileProductProcess> {
 public:
  ~sealedMobileProductProcess() override;
  sealedMobileProductProcess(const sealedMobileProductProcess&) = delete;
  sealedMobileProductProcess& operator=(const sealedMobileProductProcess&) = delete;

  // ---- The serve loop's operations ------------------------------------------
  bool abandonPreparedDirect(const MobileProductConnectionGuide& guide) override;
  base::Error activateMobileHost() override;
  base::Error close() override;
  std::pair<std::string, base::WallTime> currentDirectInvitation() override;
  base::WallTime currentTime() override;
  base::Result<std::string> handleDetach(const base::Context& ctx,
                                         std::string_view payload) override;
  bool invalidatePreparedDirectDetach(const base::Context& ctx) override;
  bool mobileDetachInProgress() override;
  bool mobileDetached() override;
  void parkLAN() override;
  base::Result<MobileProductConnectionGuide> prepareDirect(const base::Context& ctx) override;
  base::Error publishDirectLocalGuide(const base::Context& ctx,
                                      const MobileProductConnectionGuide& guide,
                                      const cspsessionhosts::ProductRunConfig& run) override;
  base::Error resumeLAN() override;
  void retireDirectLocalGuide() override;
  void retireMobileHost() override;
  base::Error runDirect(const base::Context& ctx, mobileDirectConfirmationFactory confirmations,
                        std::function<base::Error()> published,
                        std::function<base::Error()> connected,
                        const MobileProductConnectionGuide& guide) override;
  base::Error runMobileLogin(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                             mobileLoginConsent consent,
                             mobileLoginReadinessObserver observer) override;

  // ---- The host's own ---------------------------------------------------------
  void observeControllerPresentation(const csplocalaccess::PresentationNotice& notice);

  // LAN (mobile_lan_access.cpp).
  base::Error startLAN(const base::Context& ctx,
                       std::shared_ptr<mobilelane::MobileProductControlLane> lane,
                       std::shared_ptr<mobileProductConnectionEvents> events);
  base::Error startLANWithAdmission(const base::Context& ctx,
                                    std::shared_ptr<mobilelane::MobileProductControlLane> lane,
                                    std::uint16_t port,
                                    std::shared_ptr<mobileProductConnectionEvents> events,
                                    cspproductadmission::Admission admission);
  // The window [start, end] of a LAN start.
  base::Result<std::pair<base::WallTime, base::WallTime>> initialLANGrant();

  // Direct offers (mobile_direct_offers.cpp).
  struct directGrant {
    base::WallTime start;
    base::WallTime end;            // start + 8 h
    base::WallTime invitationEnd;  // start + 1 h
  };
  base::Result<directGrant> beginDirectGrant();
  std::shared_ptr<nativesession::productNativeSessions> directNativeCallerForGuide(
      const MobileProductConnectionGuide& guide);

  // ---- Read-only facts --------------------------------------------------------
  const std::string& computerID() const { return computerID_; }
  const std::string& nativeRoot() const { return nativeRoot_; }
  const std::string& routeHandle() const { return idRoute_; }
  const std::string& localAccessPath() const { return localAccessPath_; }
  const std::string& lanAccessPath() const { return lanAccessPath_; }
  const std::shared_ptr<csplocalpackage::MobileCompanionProduct>& product() const {
    return product_;
  }

 private:
  friend base::Result<std::shared_ptr<sealedMobileProductProcess>> openSealedMobileProductProcess(
      sealedMobileProcessSettings settings);
  sealedMobileProductProcess() = default;

  base::Error closeOnce();
  // The opening's steps after the product is open (mobile_sealed_process_finish.cpp):
  // the identity, the policy check, the native run root, the time, the
  // initial lifetime, the native callers, the login host's configuration,
  // the public route and the paths. The opening undoes everything on an error.
  base::Error finishOpening(const sealedMobileProcessSettings& settings,
                            const std::function<base::WallTime()>& clock);
  // The packaged bootstrap admission at the process time.
  base::Result<cspproductadmission::Admission> bootstrapAdmission();
  std::shared_ptr<nativesession::productNativeSessions> newNativeCaller(
      base::WallTime expiresAt, std::function<base::WallTime()> now);
  // The LAN's current listener as the retired record knows it.
  struct lanListenerState {
    std::shared_ptr<cspsessionhosts::DirectLANHost> host;
    std::shared_ptr<nativesession::productNativeSessions> caller;
    base::CancelFunc cancel;
    std::shared_ptr<productinvitation::productInvitation> invitation;
  };
  lanListenerState takeLAN();
  void reportDirect(const base::Context& ctx, std::string_view stage, std::string_view category);

  std::shared_ptr<mobilelane::MobileProductControlLane> presentationLane_;
  // The product's security-state gate; the product holds it by pointer, so
  // it goes after the product.
  std::unique_ptr<cspfeature::Gate> gate_;
  std::shared_ptr<csplocalpackage::MobileCompanionProduct> product_;
  std::shared_ptr<csplocalpackage::MobileRoutedProductHost> mobileHost_;
  std::shared_mutex mobileHostMu_;
  std::unique_ptr<csplocalpackage::MobileRoutedProductHostConfig> mobileHostConfig_;
  std::shared_ptr<nativesession::productNativeSessions> directCaller_;
  std::mutex directCallerMu_;
  std::int64_t directRuns_ = 0;
  std::string nativeManifest_;
  std::string manifestDigest_;
  nativepackage::VerifiedProductNativePackage nativePackage_;
  commandbase::developmentProductConsentArms developmentArms_;
  cspapplication::MediaSignalHandler mediaSignal_;
  std::optional<nativesession::localPlatformHost> platformHost_;
  std::shared_ptr<nativesession::productNativeSessions> mobileCaller_;
  std::string nativeRoot_;
  std::string root_;
  std::string computerID_;
  std::string localAccessPath_;
  producthost::directStageStatus directStatus_;
  std::string idRoute_;
  std::string lanAccessPath_;
  // LAN.
  lanListenerState lan_;
  std::mutex lanMu_;
  std::set<std::shared_ptr<productlan::retiredProductLAN>> lanRetired_;
  std::shared_ptr<base::WaitGroup> lanWatchers_ = std::make_shared<base::WaitGroup>();
  bool lanEnabled_ = false;
  base::Context lanParent_;
  std::shared_ptr<mobilelane::MobileProductControlLane> lanLane_;
  std::shared_ptr<mobileProductConnectionEvents> lanEvents_;
  std::optional<cspproductadmission::Admission> lanAdmission_;
  std::uint16_t lanPort_ = kMobileLANPort;
  // The local direct bootstrap.
  std::mutex bootstrapMu_;
  std::shared_ptr<productbootstrap::productBootstrap> bootstrap_;
  base::WallTime expiresAt_;
  std::shared_ptr<cspcontinuous::Limit> initialLifetime_;
  std::function<base::WallTime()> now_;
  std::shared_ptr<updatecheck::PackagedProductReleaseSource> release_;
  std::once_flag closeOnce_;
  base::Error closeErr_;
};

// Opens the process (see the header note). Errors: ErrMobileProcessConfig,
// the package verification's, ErrMobileProcessClock, the product
// configuration's, the product's opening and identity errors,
// ErrMobileProductPolicy, ErrMobileNativeRunRoot,
// csplocalpackage::ErrMobileMaintenanceTimeUnavailable, the initial
// lifetime's, ErrMobilePublicRoute.
base::Result<std::shared_ptr<sealedMobileProductProcess>> openSealedMobileProductProcess(
    sealedMobileProcessSettings settings);

// The same for the command's configuration (its development arms copied).
base::Result<std::shared_ptr<sealedMobileProductProcess>> openMobileProductProcess(
    const mobileProductHostConfig& config);

// The LAN access file's JSON: "computer_id", "expires_at" (RFC 3339 UTC,
// whole seconds), "lan_address", "mode" ("product_lan"), "password".
std::string encodeMobileLANAccess(std::string_view computerID, base::WallTime expiresAt,
                                  std::string_view lanAddress, std::string_view password);

// The address written for a listener on `listenAddress`: unchanged for a
// concrete host or one that is not an address; for an empty or unspecified
// host this computer's local addresses with the port joined by ", " (the
// listener's address when there are none).
std::string mobileLANDisplayAddress(std::string_view listenAddress);

// Where the wormhole view of a LAN start goes: "lan-wormhole-access.json"
// beside the LAN access file `lanAccessPath`.
std::string mobileLANWormholeAccessPath(const std::string& lanAccessPath);

// True for a reading that may stand for "now": set and not before 1970.
bool usableMobileProcessTime(base::WallTime t);

// Overwrites the text's bytes with zeros and empties it.
void wipeText(std::string& text);

// The authorisation window of an offer that starts at `start` (whole
// milliseconds): 8 hours, its invitation 1 hour. ErrMobileDirectWindow for
// the zero time, a time before 1970 or one that leaves the range.
base::Result<sealedMobileProductProcess::directGrant> directGrantAt(base::WallTime start);

// Waits `interval`, then runs `step`, until a step succeeds or `ctx` ends.
// Does nothing without a live context, a positive interval or a step.
void retryDirectLocalGuide(const base::Context& ctx, base::Duration interval,
                           const std::function<base::Error()>& step);

}  // namespace mobilehost
