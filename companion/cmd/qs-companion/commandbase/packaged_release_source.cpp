#include "companion/cmd/qs-companion/commandbase/packaged_release_source.h"

#include <utility>

#include "companion/cspcompanionrecords/embedded_product_trust.h"

namespace commandbase {

base::Result<updatecheck::PackagedProductRelease>
EmbeddedPackagedReleaseSource::packagedProductRelease(base::WallTime now) {
  auto authority = cspcompanionrecords::PackagedProductRelease(now);
  if (!authority) return base::Fail(authority.error());
  // The keys move as they are: no copy is left behind to wipe.
  return updatecheck::PackagedProductRelease{std::move(authority->Keys),
                                             std::move(authority->Release)};
}

}  // namespace commandbase
