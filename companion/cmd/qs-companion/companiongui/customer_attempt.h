// What one customer connection attempt of the product window's GUI product
// session (customer_once.h) hands the product attempt: the verified package,
// the account target and its view, the admission limit, the lifecycle
// observers and the readiness and admission callbacks.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "companion/cmd/qs-companion/commandbase/external_lifecycle_observers.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspsessionhosts/local_account_target.h"

namespace cspcontinuous {
class Limit;
}  // namespace cspcontinuous

namespace companiongui {

// What the attempt hands the product attempt.
struct customerAttempt {
  nativepackage::VerifiedProductNativePackage package;
  std::shared_ptr<cspsessionhosts::LocalAccountTarget> target;
  cspsessionhosts::LocalAccountTargetView view;
  std::shared_ptr<cspcontinuous::Limit> admissionLimit;
  commandbase::externalLifecycleObservers observers;
  std::function<void()> ready;
  // Admits the authenticated connection; its error refuses it.
  std::function<base::Error()> authenticated;
};

}  // namespace companiongui
