// openMobileProductProcess: the sealed process opened from the mobile
// product host's configuration (mobile_sealed_process.h).
#include <memory>
#include <utility>

#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"

namespace mobilehost {

base::Result<std::shared_ptr<sealedMobileProductProcess>> openMobileProductProcess(
    const mobileProductHostConfig& config) {
  sealedMobileProcessSettings settings;
  settings.root = config.root;
  settings.vaultPassphrase = config.vaultPassphrase;
  settings.realm = config.realm;
  settings.displayName = config.displayName;
  settings.sessionID = config.sessionID;
  settings.controlEpoch = config.controlEpoch;
  settings.nativeManifest = config.nativeManifest;
  settings.securityRelay = config.securityRelay;
  settings.platformHost = config.platformHost;
  if (config.developmentArms) settings.developmentArms = *config.developmentArms;
  settings.lane = config.lane;
  settings.clock = config.clock;
  base::Result<std::shared_ptr<sealedMobileProductProcess>> opened =
      openSealedMobileProductProcess(std::move(settings));
  return opened;
}

}  // namespace mobilehost
