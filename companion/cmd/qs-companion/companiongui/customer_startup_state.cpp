// The persistent or session identity of a product window run.
#include "companion/cmd/qs-companion/companiongui/customer_startup_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "companion/accountnative/contracts.h"
#include "companion/accountnative/errors.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/path.h"

namespace companiongui {
namespace {

bool PassThrough(const base::Error& err) {
  return base::Is(err, accountnative::ErrCredentialStoreLocked) ||
         base::Is(err, accountnative::ErrCredentialStoreCancelled);
}

}  // namespace

base::Result<std::unique_ptr<commandbase::runningCompanion>>
openCustomerLocalCompanionWithSecurityRelay(
    std::string_view stateRoot, std::string_view securityRelay,
    const nativepackage::VerifiedProductNativePackage& package) {
  auto again =
      nativepackage::verifyProductNativePackage(package.manifestPath, package.expectedHash);
  if (!again || again->productRealm.empty() || again->productRealm != package.productRealm) {
    return base::Fail(ErrCustomerProtectedStore);
  }
  char resolved[PATH_MAX];
  if (::realpath(std::string(stateRoot).c_str(), resolved) == nullptr) {
    return base::Fail(ErrCustomerProtectedStore);
  }
  const std::string root = resolved;
  auto record = customerVaultRecord(package.productRealm);
  if (!record) return base::Fail(record.error());
  struct stat st{};
  bool vaultExists = true;
  if (::lstat((root + "/data/vault").c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(ErrCustomerProtectedStore);
    vaultExists = false;
  }
  auto passphrase = customerVaultSecret(record->get(), vaultExists, &base::SystemRandom());
  if (!passphrase) return base::Fail(passphrase.error());
  commandbase::localCompanionOptions options;
  options.passphrase = std::move(*passphrase);
  options.realm = package.productRealm;
  options.displayName = std::string(kCustomerDisplayName);
  options.keepWaiting = true;
  options.cooperativePilot = false;
  options.securityRelay = std::string(securityRelay);
  auto running = commandbase::openLocalCompanion(root, std::move(options));
  if (!running) {
    return base::Fail(PassThrough(running.error()) ? running.error() : ErrCustomerProtectedStore);
  }
  if ((*running)->identity.Realm.text() != package.productRealm) {
    (void)(*running)->Close();
    return base::Fail(ErrCustomerProtectedStore);
  }
  return std::move(*running);
}

base::Result<customerStartupState> openCustomerStartupState(
    std::string_view packageRoot, std::string_view preferenceDirectory,
    std::string_view securityRelay, bool persistent, const customerCompanionOpener& opener,
    const nativepackage::VerifiedProductNativePackage& package) {
  customerStartupState out;
  if (persistent) {
    auto root = customerStateRoot(packageRoot);
    if (!root) return base::Fail(root.error());
    if (!opener) return base::Fail(ErrCustomerProtectedStore);
    auto running = opener(*root, securityRelay, package);
    if (!running) return base::Fail(running.error());
    out.running = std::move(*running);
    return out;
  }
  auto sessions = ownerfile::CreateOrCheckDirectory(
      platform::JoinPath(preferenceDirectory, kSessionStateDirectory));
  if (!sessions) return base::Fail(ErrCustomerStore);
  auto session = newCustomerSessionState(*sessions, package.productRealm, securityRelay,
                                         &base::SystemRandom());
  if (!session) return base::Fail(session.error());
  out.session = std::move(*session);
  return out;
}

}  // namespace companiongui
