// Making and closing the Mobile companion product: its Close runs once, in
// the order of mobile_companion_product.h's header note.
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspcompanionruntime/mobile_cleanup_adapter.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/mobile_companion_product.h"

namespace csplocalpackage {

MobileCompanionProduct::MobileCompanionProduct() = default;

MobileCompanionProduct::~MobileCompanionProduct() { Close(); }

base::Error MobileCompanionProduct::Close() {
  std::call_once(once_, [this] { closeErr_ = closeOnce(); });
  return closeErr_;
}

base::Error MobileCompanionProduct::closeOnce() {
  // 1. Mark the product closed; take its package, its detach control and the operation's cancel.
  std::unique_ptr<LocalPackage> local;
  std::shared_ptr<cspcompanionruntime::mobileCompanionDetachControl> detach;
  base::CancelFunc cancel;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    cancel = operationCancel_;
    local = std::move(local_);
    detach = std::move(detach_);
  }
  // 2. Cancel the operation context.
  cancel();
  // 3. Close the detach control and wait for it.
  if (detach) detach->closeAndWait();
  // 4: only uses begun before closed_ was set remain, and their contexts
  // have ended.
  operationUses_.Wait(base::Context::Background());
  // 5. Close the package and drop the direct LAN ports.
  base::Error err = local ? local->Close() : base::Error();
  directPorts_.reset();
  return err;
}

}  // namespace csplocalpackage
