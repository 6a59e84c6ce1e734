#include "companion/cmd/qs-companion/commandbase/local_companion.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/unfinished_create.h"
#include "companion/internal/platform/path.h"

namespace commandbase {

cspcompanionrecords::Settings firstStartSettings(bool keepWaiting, bool cooperativePilot) {
  cspcompanionrecords::Settings s;
  s.Domain = std::string(cspcompanionrecords::kSettingsDomain);
  s.Revision = 1;
  s.KeepWaiting = keepWaiting;
  s.CooperativePilot = cooperativePilot;
  s.MaximumAttachments = cooperativePilot ? 2 : 1;
  s.UpdatedAtMS = 0;
  return s;
}

bool localVaultMissing(std::string_view packageRoot) {
  struct stat st{};
  const std::string data =
      platform::JoinPath(std::string(packageRoot), csplocalpackage::kPackageDataDirectory);
  const std::string vault = platform::JoinPath(data, csplocalpackage::kPackageVaultDirectory);
  // A first start killed before its vault was finished is still the first
  // start: the open creates the vault anew, and the identity with it.
  return ::lstat(data.c_str(), &st) != 0 || ::lstat(vault.c_str(), &st) != 0 ||
         cspvault::CreateUnfinished(vault);
}

bool localFirstStart(std::string_view packageRoot) {
  if (localVaultMissing(packageRoot)) return true;
  // The identity is the last thing a first start writes. Record files are
  // named by their record's id, so whether one of the identity is there can
  // be seen before the passphrase opens the vault.
  const std::string records = platform::JoinPath(
      platform::JoinPath(
          platform::JoinPath(std::string(packageRoot), csplocalpackage::kPackageDataDirectory),
          csplocalpackage::kPackageVaultDirectory),
      cspvault::kRecordsDirectory);
  const std::string prefix = base::ToHex(cspcompanionrecords::companionIdentityRecordID()) + "-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(records, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".vrec")) return false;
  }
  // Unreadable records are the vault open's to report, not a first start.
  return !ec;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

namespace {

// The answers that can make a new identity: a valid realm and a non-empty
// name the identity binding takes, with the error the identity step gives.
base::Error newIdentityAnswers(const cspidentity::Realm& realm, std::string_view displayName) {
  if (realm.Validate() || displayName.empty())
    return cspcompanionrecords::ErrCompanionIdentityConfiguration;
  if (!cspidentity::validIdentityText(displayName, 1, cspidentity::kMaxIdentityTextBytes))
    return cspidentity::ErrBinding;
  return {};
}

}  // namespace

runningCompanion::~runningCompanion() = default;

base::Error runningCompanion::Close() { return product->Close(); }

base::Result<std::unique_ptr<runningCompanion>> openLocalCompanion(std::string_view packageRoot,
                                                                   localCompanionOptions options) {
  const bool firstStart = localFirstStart(packageRoot);
  cspidentity::Realm realm{std::string(TrimSpace(options.realm))};
  std::string displayName(TrimSpace(options.displayName));
  // A first start creates the identity in the vault it creates. Refusing
  // answers that cannot make one before the vault exists keeps a vault
  // without identity from being left behind.
  if (firstStart) {
    if (base::Error err = newIdentityAnswers(realm, displayName)) return base::Fail(err);
  }

  std::unique_ptr<runningCompanion> running(new runningCompanion());
  running->packageRoot = std::string(packageRoot);
  running->gate = std::make_unique<cspfeature::Gate>(cspfeature::kMutationModeLocal);

  csplocalpackage::LocalPackageConfig config;
  config.Gate = running->gate.get();
  config.Root = running->packageRoot;
  // Held on the heap from the start, so that moving the configuration into
  // the open leaves no copy of the passphrase in this frame.
  const base::ByteView secret = options.passphrase.view();
  config.Passphrase.reserve(std::max<std::size_t>(secret.size(), 32));
  config.Passphrase.assign(reinterpret_cast<const char*>(secret.data()), secret.size());
  config.CreateVault = true;
  if (firstStart) {
    config.InitialSettings = firstStartSettings(options.keepWaiting, options.cooperativePilot);
    config.InitialSettingsWhereNone = true;
  }
  config.SecurityRelay = options.securityRelay;
  options.passphrase.Clear();

  auto product = csplocalpackage::OpenLocalPackage(std::move(config));
  if (!product) return base::Fail(product.error());
  running->product = std::move(*product);

  // A start killed after the identity's record file was placed but before
  // the vault took it in found that file: the open removed it, so this is
  // still the first start, and the questions come now.
  if (!firstStart && options.askNewIdentity && realm.text().empty() && displayName.empty()) {
    base::Error err;
    bool stored = true;
    {
      std::lock_guard lock(*running->product->authority());
      auto record =
          running->product->vault().GetChecked(cspcompanionrecords::companionIdentityRecordID());
      if (!record)
        err = record.error();
      else
        stored = record->has_value();
    }
    if (!err && !stored) {  // asked with no lock held
      std::string askedRealm, askedName;
      err = options.askNewIdentity(askedRealm, askedName);
      if (!err) {
        realm = cspidentity::Realm{std::string(TrimSpace(askedRealm))};
        displayName = std::string(TrimSpace(askedName));
        err = newIdentityAnswers(realm, displayName);
      }
    }
    if (err) {
      (void)running->product->Close();
      return base::Fail(err);
    }
  }

  auto identity = cspcompanionrecords::EnsureCompanionIdentity(
      running->product->vault(), running->product->authority().get(), realm,
      cspidentity::PublicID(), displayName);
  if (!identity) {
    (void)running->product->Close();
    return base::Fail(identity.error());
  }
  running->identity = std::move(*identity);
  return running;
}

}  // namespace commandbase
