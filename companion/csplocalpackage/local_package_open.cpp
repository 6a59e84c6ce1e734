// Opening the portable package (the steps are in local_package.h's header
// note).
#include "companion/csplocalpackage/local_package_open.h"

#include <errno.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/ct.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionrecords/package_producer_services.h"
#include "companion/cspcompanionrecords/portable_root.h"
#include "companion/cspcompanionrecords/producer_registration.h"
#include "companion/cspcompanionrecords/security_relay_choice.h"
#include "companion/cspcompanionrecords/status2_recovery_store.h"
#include "companion/cspsessionhosts/product_curl_host_runtime.h"
#include "companion/cspvault/unfinished_create.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace csplocalpackage {
namespace {

// What a failing open takes down again, in reverse.
struct openUndo {
  cspvault::Store* vault = nullptr;
  std::string runParent, runRoot;
  std::shared_ptr<cspcompanionruntime::Runtime> ownRuntime;
  bool armed = true;
  ~openUndo() {
    if (!armed) return;
    if (ownRuntime) (void)ownRuntime->Close(cspcompanionruntime::kReasonLocalPackageInitFailed);
    if (!runRoot.empty()) (void)cspcompanionrecords::removeRunRoot(runParent, runRoot);
    if (vault != nullptr) (void)vault->Close();
  }
};

// The packaged release as the runtime hands it to its hosts: this build's
// release claim verified at `now` with the release keys valid then, read
// afresh on every call.
using packagedRelease = cspsessionhosts::PackagedProductRelease;
base::Result<packagedRelease> embeddedPackagedRelease(base::WallTime now) {
  auto release = cspcompanionrecords::PackagedProductRelease(now);
  if (!release) return base::Fail(release.error());
  return packagedRelease{std::move(release->Release), std::move(release->Keys)};
}

}  // namespace

base::Result<std::unique_ptr<LocalPackage>> OpenLocalPackage(LocalPackageConfig config) {
  return openLocalPackage(nullptr, std::move(config));
}

base::Result<std::unique_ptr<LocalPackage>> openSharedLocalPackage(
    std::shared_ptr<cspcompanionruntime::Runtime> shared, LocalPackageConfig config) {
  return openLocalPackage(std::move(shared), std::move(config));
}

base::Result<std::unique_ptr<LocalPackage>> openLocalPackage(
    std::shared_ptr<cspcompanionruntime::Runtime> shared, LocalPackageConfig config,
    localPackageServices services) {
  // The configuration's passphrase is this open's own copy: it is wiped on
  // every way out, before its storage goes.
  struct passphraseWipe {
    std::string& text;
    ~passphraseWipe() {
      base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    }
  } wipePassphrase{config.Passphrase};

  if (config.Gate == nullptr || config.Root.empty() || config.Passphrase.empty())
    return base::Fail(ErrPackageConfig);
  auto choice = cspcompanionrecords::normalizeSecurityRelayChoice(config.SecurityRelay);
  if (!choice) return base::Fail(choice.error());
  auto root = cspcompanionrecords::securePackageRoot(config.Root);
  if (!root) return base::Fail(root.error());
  const std::string data = platform::JoinPath(*root, kPackageDataDirectory);
  const std::string runParent = platform::JoinPath(*root, kPackageRunDirectory);
  if (base::Error err = cspcompanionrecords::ensurePrivateDirectory(data)) return base::Fail(err);
  if (base::Error err = cspcompanionrecords::ensurePrivateDirectory(runParent))
    return base::Fail(err);
  const base::WallTime openTime = config.Now ? config.Now() : services.systemWall->Now();
  if (openTime.IsZero()) return base::Fail(ErrPackageClock);

  std::unique_ptr<LocalPackage> pkg(new LocalPackage());
  openUndo undo;
  const std::string vaultPath = platform::JoinPath(data, kPackageVaultDirectory);
  bool created = false;
  struct stat st{};
  const bool absent = ::lstat(vaultPath.c_str(), &st) != 0;
  if (absent && errno != ENOENT) return base::Fail(platform::LastSystemFailure("lstat"));
  // A first start killed before its vault's head was published (most often
  // during the key derivation) left a root that is no vault yet: where this
  // open may create one, it is created anew, and the vault's create removes
  // what the killed one left. Without creation the open reports it.
  if (absent && !config.CreateVault) return base::Fail(ErrVaultMissing);
  if (absent || (config.CreateVault && cspvault::CreateUnfinished(vaultPath))) {
    auto vault = cspvault::Store::Create(vaultPath, config.Passphrase, openTime,
                                         config.RefusedPassphraseWords);
    if (!vault) return base::Fail(vault.error());
    pkg->vault_ = std::move(*vault);
    created = true;
  } else {
    if (config.InitialSettings && !config.InitialSettingsWhereNone)
      return base::Fail(ErrInitialSettingsReplace);
    auto vault = cspvault::Store::Open(vaultPath, config.Passphrase, config.RefusedPassphraseWords);
    if (!vault) return base::Fail(vault.error());
    pkg->vault_ = std::move(*vault);
  }
  undo.vault = &pkg->vault_;

  auto relay = openPackageSettings(pkg->vault_, config, created, *choice, openTime);
  if (!relay) return base::Fail(relay.error());

  // The vault's exclusive lock is held from here on, so no other process of
  // this package is running whose run directory this would remove.
  if (base::Error err = cspcompanionrecords::cleanupStaleRuns(runParent)) return base::Fail(err);
  if (cspcompanionrecords::reconcileInterruptedStatus2Recoveries(pkg->vault_,
                                                                 services.systemWall->Now()))
    return base::Fail(ErrPackageStatus2Recovery);
  auto runRoot = cspcompanionrecords::createRunRoot(runParent, *services.random);
  if (!runRoot) return base::Fail(runRoot.error());
  undo.runParent = runParent;
  undo.runRoot = *runRoot;

  if (shared) {
    pkg->runtime_ = std::move(shared);
    pkg->sharedRuntime_ = true;
  } else {
    auto runtime = cspcompanionruntime::newLocalRuntime(
        config.Gate, pkg->vault_, config.MobileDetachProduct, nullptr, services.runtimeClocks);
    if (!runtime) return base::Fail(runtime.error());
    pkg->runtime_ = *runtime;
    undo.ownRuntime = *runtime;
  }

  auto bootstrap = cspregistrytrust::Store::New(pkg->vault_);
  if (!bootstrap) return base::Fail(bootstrap.error());
  pkg->bootstrapTrustStore_ = std::move(*bootstrap);
  auto continuousClock = services.newContinuous();
  if (!continuousClock) return base::Fail(continuousClock.error());
  pkg->continuous_ = *continuousClock;
  pkg->random_ = services.random;

  std::array<std::uint8_t, 32> bootID{};
  services.random->Fill(bootID);
  if (base::crypto::IsAllZero(bootID)) return base::Fail(ErrPackageBootIdentity);

  pkg->authority_ = std::make_shared<std::mutex>();
  base::WallClock* systemWall = services.systemWall;
  auto issuance = cspcompanionrecords::newConnectionIssuanceStore(
      pkg->vault_, pkg->authority_, services.random, pkg->continuous_,
      [systemWall] { return systemWall->Now(); }, bootID);
  if (!issuance) return base::Fail(issuance.error());
  pkg->issuance_ = std::move(*issuance);
  if (base::Error err = pkg->issuance_->reconcileStartup()) return base::Fail(err);

  pkg->registryTime_ =
      std::make_shared<cspcompanionrecords::packageRegistryTime>(services.registryTime);
  std::weak_ptr<cspcompanionrecords::packageRegistryTime> time = pkg->registryTime_;
  auto upper = [time] {
    auto t = time.lock();
    return t ? t->now() : base::WallTime();
  };
  auto lower = [time] {
    auto t = time.lock();
    return t ? t->requestNow() : base::WallTime();
  };
  auto trust = pkg->bootstrapTrustStore_.WithTimeBounds(lower, upper);
  if (!trust) return base::Fail(trust.error());
  pkg->trustStore_ = std::move(*trust);

  pkg->issuance_->replaceWallClock(upper);
  if (!pkg->sharedRuntime_) {
    pkg->runtime_->setOwnerClock(upper);
    pkg->runtime_->setPackagedProductRelease(embeddedPackagedRelease);
  }

  undo.armed = false;
  auto producer = base::WithCancel(base::Context::Background());
  pkg->producerContext_ = producer.ctx;
  pkg->producerCancel_ = producer.cancel;
  pkg->producer_ = std::make_unique<cspcompanionrecords::producerAuthority>(
      pkg->producerContext_,
      cspcompanionrecords::packageProducerServices(pkg->vault_, pkg->trustStore_, pkg->authority_,
                                                   pkg->issuance_.get(), services.random));
  pkg->gate_ = config.Gate;
  pkg->root_ = *root;
  pkg->runRoot_ = *runRoot;
  pkg->securityRelay_ = *relay;
  pkg->opened_ = true;
  return pkg;
}

}  // namespace csplocalpackage
