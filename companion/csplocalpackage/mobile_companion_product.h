// MobileCompanionProduct: the companion run on behalf of the phone. The
// Mobile-started product host seals a configuration with
// NewMobileCompanionProductConfig, opens the product with
// OpenMobileCompanionProduct and from then on reaches the package only
// through the product. Beyond forwarding, the product opens the package with
// its own mobile detach product adapter, owns the detach control (the
// receiver of the phone owner's authenticated control messages) and counts
// every operation that uses the package, so that Close closes the package
// only after the last use has ended and no use starts once closing began.
//
// Uses:
//   local use    mu_ taken for writing; when open, operationUses_ raised
//                under it (so Close never waits on a use begun after it).
//   context use  refused at once for an ended context; otherwise a local
//                use and a context derived from the caller's that also ends
//                with the operation context. Its release runs once: the
//                link undone, the derived context cancelled, the use ended.
// Without a use the package is not called and each operation answers as
// written beside it.
//
// Close runs once, in order: mu_ for writing, closed_ set and the package,
// the detach control and the operation cancel taken; the operation context
// cancelled; the detach control stopped (its workers awaited); every use
// awaited; the package closed. Every Close returns that close's error.
//
// Locks: mu_ is never held while the package or the detach control is
// called. The detach control's own lock comes after nothing of the product.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/mobile_companion_control.h"
#include "companion/cspcompanionrecords/mobile_companion_identifiers.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspsessionhosts/local_media_handover.h"

namespace cspbootstrap {
struct ServerConfig;
}  // namespace cspbootstrap
namespace cspcompanionrecords {
class ConnectionInfoPublication;
}  // namespace cspcompanionrecords
namespace cspcompanionruntime {
class DirectLANPorts;                       // direct_lan_ports.h
class mobileCompanionDetachControl;         // mobile_detach_control.h
class mobileCompanionDetachProductAdapter;  // mobile_cleanup_adapter.h
}  // namespace cspcompanionruntime
namespace cspendpointcatalog {
class MobileDetachProductAdapter;
}  // namespace cspendpointcatalog
namespace cspfeature {
class Gate;
}  // namespace cspfeature
namespace cspsessionhosts {
class DirectLANHost;
struct DirectLANConfig;
struct ProductRunConfig;
}  // namespace cspsessionhosts

namespace csplocalpackage {

class LocalPackage;

inline const base::FixedError ErrMobileProductConfig{
    "sealed Mobile Companion product configuration rejected"};
inline const base::FixedError ErrMobileProductStart{
    "sealed Mobile Companion product start rejected"};
inline const base::FixedError ErrMobileProductUnavailable{"Mobile Companion product unavailable"};
inline const base::FixedError ErrMobileRegistryTimeUnavailable{
    "Mobile Companion Registry time unavailable"};
inline const base::FixedError ErrMobileMaintenanceTimeUnavailable{
    "Mobile Companion maintenance time unavailable"};
inline const base::FixedError ErrMobileObservedProductUnavailable{
    "Mobile Companion observed product unavailable"};
inline const base::FixedError ErrMobileRegistryBootstrapUnavailable{
    "Mobile Companion Registry bootstrap unavailable"};
inline const base::FixedError ErrMobileCompanionDetachControlUnavailable{
    "Mobile Companion detach control unavailable"};
// ErrMobileDirectLAN ("Mobile Companion direct LAN unavailable") lives in
// direct_lan_config.h.

// The package opening settings of a sealed configuration, in order.
struct MobileCompanionPackageSettings {
  const cspfeature::Gate* Gate = nullptr;  // required
  std::string Root;                        // required
  std::string Passphrase;                  // required
  bool CreateVault = false;
  std::vector<std::string> RefusedPassphraseWords;
  // Must stay empty: the product sets its own.
  cspendpointcatalog::MobileDetachProductAdapter* MobileDetachProduct = nullptr;
  std::function<base::WallTime()> Now;
  std::optional<cspcompanionrecords::Settings> InitialSettings;
  // As LocalPackageConfig's: InitialSettings also go into an existing vault
  // that holds no settings record yet (a first start killed after making it).
  bool InitialSettingsWhereNone = false;
  std::string SecurityRelay;
};

class MobileCompanionProduct;

// The sealed configuration: only NewMobileCompanionProductConfig makes one.
// It keeps its own copies of the passphrase, the passphrase list and the
// settings record; the passphrase and the list are wiped when it goes.
class MobileCompanionProductConfig {
 public:
  MobileCompanionProductConfig() = default;  // the empty configuration
  MobileCompanionProductConfig(MobileCompanionProductConfig&&) noexcept = default;
  MobileCompanionProductConfig& operator=(MobileCompanionProductConfig&&) noexcept = default;
  MobileCompanionProductConfig(const MobileCompanionProductConfig&) = delete;
  MobileCompanionProductConfig& operator=(const MobileCompanionProductConfig&) = delete;
  ~MobileCompanionProductConfig() = default;

  const std::string& sessionID() const { return sessionID_; }

 private:
  friend base::Result<MobileCompanionProductConfig> NewMobileCompanionProductConfig(
      const MobileCompanionPackageSettings& package, std::string_view sessionID,
      const cspcompanionrecords::MobileControlEpoch& epoch,
      std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl> control);
  friend base::Result<std::shared_ptr<MobileCompanionProduct>> OpenMobileCompanionProduct(
      const MobileCompanionProductConfig& config);
  // Its detach steps (mobile_companion_product_internal.h).
  friend cspendpointcatalog::MobileDetachProductAdapter* openMobileDetachAdapter(
      MobileCompanionProduct& product, const MobileCompanionProductConfig& config);
  friend void openMobileDetachControl(MobileCompanionProduct& product,
                                      const MobileCompanionProductConfig& config, LocalPackage* pkg,
                                      const base::Context& workerContext,
                                      const base::CancelFunc& workerCancel);

  const cspfeature::Gate* gate_ = nullptr;
  std::string root_;
  base::SecretBytes passphrase_;
  bool createVault_ = false;
  std::vector<base::SecretBytes> refusedWords_;
  cspendpointcatalog::MobileDetachProductAdapter* presetAdapter_ = nullptr;
  std::function<base::WallTime()> now_;
  std::optional<cspcompanionrecords::Settings> initialSettings_;
  bool initialSettingsWhereNone_ = false;
  std::string securityRelay_;
  std::string sessionID_;
  cspcompanionrecords::MobileControlEpoch epoch_{};
  std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl> control_;
};

// Seals `package` with the session ID, the control epoch and the control.
// ErrMobileProductConfig (and the empty configuration) unless: the gate is
// present, root and passphrase non-empty, no product adapter set, the control
// present, the epoch not all zero and the session ID matching
// "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$".
base::Result<MobileCompanionProductConfig> NewMobileCompanionProductConfig(
    const MobileCompanionPackageSettings& package, std::string_view sessionID,
    const cspcompanionrecords::MobileControlEpoch& epoch,
    std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl> control);

// What EnsureCompanionIdentity of the product needs (companion_identity.h).
struct LocalIdentityConfig {
  cspidentity::Realm Realm;
  cspidentity::PublicID PublicID{};
  std::string DisplayName;
  base::Random* Random = nullptr;
  cspcompanionrecords::CompanionIdentityClock Clock;
};

class MobileCompanionProduct : public cspcompanionruntime::MobileDirectLANProduct {
 public:
  MobileCompanionProduct(const MobileCompanionProduct&) = delete;
  MobileCompanionProduct& operator=(const MobileCompanionProduct&) = delete;
  // Closes the product when Close was not called.
  ~MobileCompanionProduct() override;

  // Runs once (see the header note); every call returns the package close's
  // error. A null product closes with success (closeMobileCompanionProduct).
  base::Error Close();

  // ---- Forwarding -----------------------------------------------------------
  cspcompanionrecords::Settings Settings();  // the zero record without a use
  base::Result<cspidentity::Binding> EnsureCompanionIdentity(const LocalIdentityConfig& config);
  base::Result<cspcompanionrecords::ConnectionInfoPublication> PrepareProductConnection(
      const base::Context& ctx);
  bool AbandonPreparedProductConnection(
      const cspcompanionrecords::ConnectionInfoPublication& publication);
  base::Result<base::WallTime> RegistryTime();
  base::Result<base::WallTime> MaintenanceTime();
  // All three observers are required.
  base::Error RunProductConnectionObserved(const base::Context& ctx,
                                           cspsessionhosts::ProductRunConfig config,
                                           std::function<base::Error()> relayOpened,
                                           std::function<base::Error()> published,
                                           std::function<base::Error()> ready);
  base::Error ServeProductRegistryBootstrap(const base::Context& ctx,
                                            cspbootstrap::ServerConfig config,
                                            const cspsessionhosts::ProductRunConfig& run,
                                            bool publicRelay);
  base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> StartDirectLAN(
      const base::Context& ctx, const cspsessionhosts::DirectLANConfig& config);
  // The owner's authenticated control message, handled by the detach
  // control on the context of a use held for the whole handling.
  base::Result<std::string> HandleAuthenticatedMobileOwnerControl(
      const base::Context& ctx, std::string_view message,
      const cspsessionhosts::LocalHandoverMediaConsent& consent);

  // ---- Queries on the detach control (no use taken) -------------------------
  bool MobileDetached();
  bool MobileDetachInProgress();
  bool InvalidatePreparedDirectDetach(const base::Context& ctx);

  // ---- Package-internal -----------------------------------------------------
  // A local use: the package (null when closed) and its release, always
  // callable. MobileDirectLANProduct's form hands out the package's direct
  // LAN ports.
  std::pair<LocalPackage*, std::function<void()>> beginPackageUse();
  std::pair<cspcompanionruntime::DirectLANPorts*, std::function<void()>> beginLocalUse() override;
  // A context use: the package (null when none could be taken), the derived
  // context and its release (runs once; always callable).
  struct contextUse {
    LocalPackage* package = nullptr;
    base::Context ctx;
    std::function<void()> release;
  };
  contextUse beginContextUse(const base::Context& ctx);
  const std::string& sessionID() const { return sessionID_; }
  const std::string& controlEpochText() const { return epochText_; }

 private:
  friend base::Result<std::shared_ptr<MobileCompanionProduct>> OpenMobileCompanionProduct(
      const MobileCompanionProductConfig& config);
  friend cspendpointcatalog::MobileDetachProductAdapter* openMobileDetachAdapter(
      MobileCompanionProduct& product, const MobileCompanionProductConfig& config);
  friend void openMobileDetachControl(MobileCompanionProduct& product,
                                      const MobileCompanionProductConfig& config, LocalPackage* pkg,
                                      const base::Context& workerContext,
                                      const base::CancelFunc& workerCancel);
  // Out of line: the members' types are complete only in the package's sources.
  MobileCompanionProduct();
  base::Error closeOnce();
  // Under mu_ for reading: the detach control while open, else null.
  std::shared_ptr<cspcompanionruntime::mobileCompanionDetachControl> openDetach();

  // Fields in the order of their meaning; see the header note.
  std::unique_ptr<LocalPackage> local_;
  std::shared_ptr<cspcompanionruntime::mobileCompanionDetachControl> detach_;
  base::Context operationContext_;
  base::CancelFunc operationCancel_;
  base::WaitGroup operationUses_;
  std::shared_mutex mu_;  // over closed_, local_, detach_ and operationCancel_
  bool closed_ = false;
  std::once_flag once_;
  base::Error closeErr_;
  // Owned beside the package, which holds the adapter by pointer; outlives it.
  std::unique_ptr<cspcompanionruntime::mobileCompanionDetachProductAdapter> adapter_;
  std::unique_ptr<cspcompanionruntime::DirectLANPorts> directPorts_;
  std::string sessionID_;
  std::string epochText_;
};

// Opens the product (checks again, then: the epoch text, the detach product
// adapter, the package opened on copies of the settings with that adapter,
// the operation context, the detach control and, when the control offers
// mobileCompanionMaintenanceSourceControl, the maintenance source claimant).
// ErrMobileProductStart for a configuration that breaks the sealing's rules
// (nothing opened); a package opening error unchanged.
base::Result<std::shared_ptr<MobileCompanionProduct>> OpenMobileCompanionProduct(
    const MobileCompanionProductConfig& config);

// Close of a possibly missing product: success for none.
base::Error closeMobileCompanionProduct(const std::shared_ptr<MobileCompanionProduct>& product);

}  // namespace csplocalpackage
