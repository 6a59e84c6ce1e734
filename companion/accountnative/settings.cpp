// Store settings and the record operations they select.
#include <cstdlib>

#include "companion/accountnative/protected_store.h"
#include "companion/accountnative/records.h"
#include "companion/internal/platform/sealing.h"

namespace accountnative {

StoreSettings StoreSettingsFromEnvironment() {
  StoreSettings settings;
  if (const char* keyFile = std::getenv(kKeyFileVariable); keyFile != nullptr) {
    settings.keyFile = keyFile;
  }
  return settings;
}

std::shared_ptr<ProtectedRecordIO> NewProtectedRecords(StoreSettings settings,
                                                       base::Random& random) {
  std::unique_ptr<platform::WrappingKeyStore> keys =
      settings.keyFile.empty() ? platform::NewSecretServiceKeyStore()
                               : platform::NewKeyFileKeyStore(settings.keyFile);
  return std::make_shared<internal::ProtectedRecords>(std::move(settings.dataFolder),
                                                      std::move(keys), random);
}

}  // namespace accountnative
