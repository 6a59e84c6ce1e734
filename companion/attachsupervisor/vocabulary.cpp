#include "companion/attachsupervisor/vocabulary.h"

namespace attachsupervisor {

base::Error StartupOrigin::Validate() const {
  if (text_ == kOriginLocalCLI || text_ == kOriginMobileBootstrap) return base::Error();
  return ErrStartupOrigin;
}

}  // namespace attachsupervisor
