#include "companion/cspcompanionrecords/package_producer_services.h"

#include <utility>

#include "companion/cspcompanionrecords/companion_identity.h"

namespace cspcompanionrecords {

base::Result<CompanionIdentityMaterial> readProducerIdentityLocked(const cspvault::Store& vault) {
  if (!vault.present()) return base::Fail(ErrProducerIdentityUnavailable);
  // A vault that cannot be read (closed, blocked) holds no record for the
  // producer: only a record that does not decode is told apart.
  auto loaded = vault.GetChecked(companionIdentityRecordID());
  if (!loaded || !loaded->has_value()) return base::Fail(ErrProducerIdentityUnavailable);
  return decodeLocalCompanionIdentity(**loaded);
}

producerRegistrationServices packageProducerServices(const cspvault::Store& vault,
                                                     const cspregistrytrust::Store& trustStore,
                                                     std::shared_ptr<std::mutex> authority,
                                                     const connectionIssuanceStore* issuance,
                                                     base::Random* random) {
  producerRegistrationServices services;
  services.trustStore = std::make_shared<const cspregistrytrust::Store>(trustStore);
  services.authority = std::move(authority);
  services.readIdentity = [&vault] { return readProducerIdentityLocked(vault); };
  if (issuance != nullptr) services.sample = [issuance] { return issuance->sample(); };
  if (random != nullptr) services.random = random;
  return services;
}

}  // namespace cspcompanionrecords
