#include "companion/cmd/qs-companion/productconsole/temporary_opaque_session.h"

#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/csplocalpackage/local_package.h"

namespace productconsole {

base::Result<std::shared_ptr<temporaryOPAQUESession>> startTemporaryOPAQUESession(
    const commandbase::runningCompanion* running, std::string_view manifestPath,
    std::string_view routeMode, std::string_view relayAddress, std::string_view lanAddress) {
  if (running == nullptr || !running->product) return base::Fail(ErrTemporaryRuntimeUnavailable);
  return startTemporaryOPAQUESessionForRoot(running->product->RunRoot(),
                                            running->identity.PublicID.Wire(), manifestPath,
                                            routeMode, relayAddress, lanAddress);
}

}  // namespace productconsole
