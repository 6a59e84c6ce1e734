#include "companion/cmd/qs-companion/local_companion.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "companion/cspcompanionruntime/companion_identity.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspvault/unfinished_create.h"
#include "companion/internal/platform/path.h"

namespace qscompanion {

cspcompanionruntime::Settings firstStartSettings(bool keepWaiting, bool cooperativePilot) {
  cspcompanionruntime::Settings s;
  s.Domain = std::string(cspcompanionruntime::kSettingsDomain);
  s.Revision = 1;
  s.KeepWaiting = keepWaiting;
  s.CooperativePilot = cooperativePilot;
  s.MaximumAttachments = cooperativePilot ? 2 : 1;
  s.UpdatedAtMS = 0;
  return s;
}

bool localVaultMissing(std::string_view packageRoot) {
  struct stat st {};
  const std::string data =
      platform::JoinPath(std::string(packageRoot), cspcompanionruntime::kPackageDataDirectory);
  const std::string vault = platform::JoinPath(data, cspcompanionruntime::kPackageVaultDirectory);
  // A first start killed before its vault was finished is still the first
  // start: the open creates the vault anew, and the identity with it.
  return ::lstat(data.c_str(), &st) != 0 || ::lstat(vault.c_str(), &st) != 0 ||
         cspvault::CreateUnfinished(vault);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

base::Result<std::unique_ptr<runningCompanion>> openLocalCompanion(std::string_view packageRoot,
                                                                  localCompanionOptions options) {
  const bool firstStart = localVaultMissing(packageRoot);
  const cspidentity::Realm realm{std::string(TrimSpace(options.realm))};
  const std::string_view displayName = TrimSpace(options.displayName);
  // A first start creates the identity in the vault it creates. Refusing
  // answers that cannot make one before the vault exists keeps a vault
  // without identity from being left behind: the next start would find the
  // vault, ask for neither and fail the same way every time. The name rule
  // is the identity binding's, with the error the identity step would give.
  if (firstStart) {
    if (realm.Validate() || displayName.empty())
      return base::Fail(cspcompanionruntime::ErrCompanionIdentityConfiguration);
    if (!cspidentity::validIdentityText(displayName, 1, cspidentity::kMaxIdentityTextBytes))
      return base::Fail(cspidentity::ErrBinding);
  }

  std::unique_ptr<runningCompanion> running(new runningCompanion());
  running->packageRoot = std::string(packageRoot);
  running->gate = std::make_unique<cspfeature::Gate>(cspfeature::kMutationModeLocal);

  cspcompanionruntime::LocalPackageConfig config;
  config.Gate = running->gate.get();
  config.Root = running->packageRoot;
  // Held on the heap from the start, so that moving the configuration into
  // the open leaves no copy of the passphrase in this frame.
  const base::ByteView secret = options.passphrase.view();
  config.Passphrase.reserve(std::max<std::size_t>(secret.size(), 32));
  config.Passphrase.assign(reinterpret_cast<const char*>(secret.data()), secret.size());
  config.CreateVault = true;
  if (firstStart)
    config.InitialSettings = firstStartSettings(options.keepWaiting, options.cooperativePilot);
  config.SecurityRelay = options.securityRelay;
  options.passphrase.Clear();

  auto product = cspcompanionruntime::OpenLocalPackage(std::move(config));
  if (!product) return base::Fail(product.error());
  running->product = std::move(*product);

  auto identity = cspcompanionruntime::EnsureCompanionIdentity(
      running->product->vault(), running->product->authority().get(), realm,
      cspidentity::PublicID(), displayName);
  if (!identity) {
    (void)running->product->Close();
    return base::Fail(identity.error());
  }
  running->identity = std::move(*identity);
  return running;
}

}  // namespace qscompanion
