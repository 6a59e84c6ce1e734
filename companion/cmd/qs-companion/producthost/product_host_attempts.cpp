#include "companion/cmd/qs-companion/producthost/product_host_attempts.h"

#include "companion/cmd/qs-companion/commandbase/build_variant.h"
#include "companion/cmd/qs-companion/productconsole/product_console_writer.h"
#include "companion/cmd/qs-companion/producthost/product_attempt.h"
#include "companion/cmd/qs-companion/producthost/product_host_state.h"

namespace producthost {

productHostAttempts::productHostAttempts(productHostRun& r)
    : r_(r), port_(localPackageAttemptPort(*r.companion->product)) {}

productHostAttempts::~productHostAttempts() = default;

productHostAttemptRunner productHostAttempts::runner() const {
  productHostRun& r = r_;
  productAttemptCompanion attemptCompanion{port_.get(), r.companion->identity.PublicID.value(),
                                           r.artifactSet};
  return [&r, attemptCompanion](const productHostAttemptArgs& a) {
    productAttemptOptions options;
    options.package = r.package;
    options.externalAuthenticated = a.observers.connected;
    options.externalDisconnected = a.observers.disconnected;
    return runProductHostAttemptForCustomer(a.ctx, attemptCompanion, r.console, r.writer, a.offer,
                                            commandbase::developmentProductConsentArms{},
                                            a.authenticated, std::move(options));
  };
}

}  // namespace producthost
