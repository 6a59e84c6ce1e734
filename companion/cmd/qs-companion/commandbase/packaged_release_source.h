// The update check's release source in the built program: the product
// release embedded in this build (the portable package's release statement),
// verified under the built-in trust profile at the moment asked for.
#pragma once

#include "companion/cmd/qs-companion/updatecheck/update_check.h"

namespace commandbase {

class EmbeddedPackagedReleaseSource final : public updatecheck::PackagedProductReleaseSource {
 public:
  // The verified release and the release keys that checked it; the caller
  // owns and wipes the keys. Errors: the embedded release's, unchanged.
  base::Result<updatecheck::PackagedProductRelease> packagedProductRelease(
      base::WallTime now) override;
};

}  // namespace commandbase
