// The registry-time command's source in the built program: the time client of
// the registry trust embedded in this build (the portable package's trust),
// its time bootstrap verified at the moment asked for.
#pragma once

#include <memory>

#include "companion/cmd/qs-companion/commandbase/registry_time.h"

namespace commandbase {

class EmbeddedRegistryTimeSource final : public PackagedRegistryTimeSource {
 public:
  // Errors: the embedded trust's and its time bootstrap's, unchanged.
  base::Result<std::shared_ptr<cspregistryv2::PublicTimeClient>> PackagedRegistryTimeClient(
      base::WallTime now) override;
};

}  // namespace commandbase
