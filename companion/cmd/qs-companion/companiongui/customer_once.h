// One customer connection attempt of the product window's GUI product
// session (`runCustomerOnce`): the session runs it instead of its own attempt
// when it has a console. The attempt makes this computer a target of the
// account state the panel has settled (the selected context, or the
// confirmed signed-out state), prepares it and runs the product attempt with
// it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/companiongui/customer_admission_limit.h"

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace cspsessionhosts {
class LocalAccountTarget;
}  // namespace cspsessionhosts

namespace nativepackage {
struct VerifiedProductNativePackage;
}  // namespace nativepackage

namespace commandbase {
class connectionLifecycle;
class exitActionQueue;
struct developmentProductConsentArms;
}  // namespace commandbase

namespace productconsole {
class productConsole;
}  // namespace productconsole

namespace producthost {
struct productAttemptCompanion;
}  // namespace producthost

namespace continuous {
class Clock;
}  // namespace continuous
namespace cspcontinuous {
class Limit;
}  // namespace cspcontinuous
namespace e2ee {
class LocalTextWriter;
}  // namespace e2ee

namespace companiongui {

class customerAccount;
class customerAccountClient;

// What the attempt hands the product attempt (customer_attempt.h).
struct customerAttempt;

// The GUI product session's parts the attempt uses. The session owns them;
// `mu` is the session's lock, guarding `admissionLimit`.
struct customerOnceSession {
  std::function<base::Result<nativepackage::VerifiedProductNativePackage>()> verifyManifest;
  std::shared_ptr<customerAccount> account;
  std::shared_ptr<commandbase::connectionLifecycle> lifecycle;
  std::shared_ptr<commandbase::exitActionQueue> actions;
  std::mutex* mu = nullptr;
  std::shared_ptr<cspcontinuous::Limit>* admissionLimit = nullptr;
  // The continuous clock of a renewed admission limit; null: the system's.
  std::shared_ptr<continuous::Clock> clock;
  // NewLocalAccountTarget for the running package and the account client.
  std::function<base::Result<std::shared_ptr<cspsessionhosts::LocalAccountTarget>>(
      const base::Context&, const std::shared_ptr<customerAccountClient>&)>
      newTarget;
  // The product attempt for a customer (console, output, development arms
  // and the admission of authenticated connections are the session's).
  std::function<base::Error(const base::Context&, const customerAttempt&)> runAttempt;
  // Records a failed target close as the session's clean-up error.
  std::function<void(const base::Error&)> cleanupError;
};

// Steps: the manifest verified (its error returned); the panel's view neither
// busy nor undecided, else ErrCustomerAccountState; the target made and
// prepared (their errors returned) and always closed when the attempt ends;
// an admission limit without time left replaced by a new one of 3600 s; the
// external lifecycle observers of this run; then the product attempt, whose
// result is returned. `ready` and `authenticated` come from the session's run
// loop.
base::Error runCustomerOnce(const customerOnceSession& session, const base::Context& ctx,
                            std::function<void()> ready,
                            std::function<base::Error()> authenticated);

// The session's newTarget over the running package: NewLocalAccountTarget
// for `package` and the panel's account client (a client without one:
// ErrLocalAccountTargetUnavailable). `package` must outlive the function.
std::function<base::Result<std::shared_ptr<cspsessionhosts::LocalAccountTarget>>(
    const base::Context&, const std::shared_ptr<customerAccountClient>&)>
customerAccountTargetFactory(csplocalpackage::LocalPackage& package);

// The session's runAttempt: runProductHostAttemptForCustomer for
// `companion` (its package port must outlive the function) with the
// session's console, output and development arms, the attempt's admission
// limit, its authenticated callback and, as options, the verified package,
// the attempt's external observers, the account attempt (target and view)
// and its ready callback.
std::function<base::Error(const base::Context&, const customerAttempt&)>
customerProductAttemptRunner(producthost::productAttemptCompanion companion,
                             std::shared_ptr<productconsole::productConsole> console,
                             std::shared_ptr<e2ee::LocalTextWriter> output,
                             commandbase::developmentProductConsentArms arms);

}  // namespace companiongui
