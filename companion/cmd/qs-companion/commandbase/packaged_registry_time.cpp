#include "companion/cmd/qs-companion/commandbase/packaged_registry_time.h"

#include "companion/cspcompanionrecords/embedded_product_trust.h"

namespace commandbase {

base::Result<std::shared_ptr<cspregistryv2::PublicTimeClient>>
EmbeddedRegistryTimeSource::PackagedRegistryTimeClient(base::WallTime now) {
  return cspcompanionrecords::packagedRegistryTimeClientAt(now);
}

}  // namespace commandbase
