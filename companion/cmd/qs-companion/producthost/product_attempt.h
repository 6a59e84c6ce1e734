// One product attempt's small decisions, shared by the product host and the
// product window: when the offer's admission ends, and whether a failed
// attempt is worth a sentence to the local person.
//
// runProductHostAttemptForCustomer makes this computer reachable for one
// controller: the package's connection information prepared (or an account
// target's taken over), an eight-hour maintenance run configuration built
// with native callers, media, local consent and receipts, and one product
// connection run over the relay while a temporary bootstrap access (a relay
// password and a wormhole invitation) is shown on the console. On every way
// out the prepared connection is handed back, the native session set closed
// and a bootstrap access that is still current cleared from the console and
// retired. The access ends the moment the controller's post-Join Login has
// authenticated; the attempt's authenticated callback then admits it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cmd/qs-companion/commandbase/build_variant.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productbootstrap/product_bootstrap.h"
#include "companion/cmd/qs-companion/producthost/product_confirmation_factory.h"
#include "companion/cmd/qs-companion/producthost/product_native_categories.h"
#include "companion/cspsessionhosts/local_account_target.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace cspcompanionrecords {
class ConnectionInfoPublication;
}  // namespace cspcompanionrecords

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace productconsole {
class productConsole;
}  // namespace productconsole

namespace cspcontinuous {
class Limit;
}  // namespace cspcontinuous
namespace e2ee {
class LocalTextWriter;
}  // namespace e2ee

namespace producthost {

inline const base::FixedError ErrPublicRouteUnavailable{"Companion public route unavailable"};
inline const base::FixedError ErrAccountOwnerUnavailable{
    "customer Companion account owner unavailable"};
inline const base::FixedError ErrExternalObserversRequired{
    "paired external Application lifecycle observers required"};
inline const base::FixedError ErrDirectProductAdmission{
    "Companion direct product admission unavailable"};
inline const base::FixedError ErrBootstrapReadiness{"Companion bootstrap readiness unavailable"};
inline const base::FixedError ErrAdmissionTimeUnavailable{
    "Companion admission time expired or unavailable"};

// `now` plus what remains of `offer`: the offer's admission ends with its
// hour. ErrAdmissionTimeUnavailable for a zero time, no limit, or a limit
// with nothing left (a failed check counts as nothing left).
base::Result<base::WallTime> ownerAdmissionExpiry(
    const std::shared_ptr<cspcontinuous::Limit>& offer, base::WallTime now);

// An account attempt's bootstrap servers: each registry bootstrap served
// through the target (ServeRegistryBootstrap) with the attempt's run
// configuration, which the target leaves as it is.
productbootstrap::ServeFunc accountRegistrySetupServe(
    std::shared_ptr<cspsessionhosts::LocalAccountTarget> target,
    cspsessionhosts::ProductRunConfig run);

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string randomRoute();

// What an attempt needs of the companion's package (LocalPackage in the
// program; a fake in tests).
class productAttemptPackage {
 public:
  virtual ~productAttemptPackage() = default;
  virtual base::Result<cspcompanionrecords::ConnectionInfoPublication> PrepareProductConnection(
      const base::Context& ctx) = 0;
  virtual bool AbandonPreparedProductConnection(
      const cspcompanionrecords::ConnectionInfoPublication& publication) = 0;
  virtual base::Result<base::WallTime> RegistryTime() const = 0;
  virtual std::string RunRoot() const = 0;
  virtual base::Error RunProductConnectionObserved(const base::Context& ctx,
                                                   std::function<base::Error()> relayOpened,
                                                   std::function<base::Error()> published,
                                                   std::function<base::Error()> ready,
                                                   cspsessionhosts::ProductRunConfig config) = 0;
  // The registry setup handler of the attempt's bootstrap servers: serves a
  // relay bootstrap server (public or private, as asked) with `run`'s
  // registry setup exchange behind it. None (the default) where this source
  // is not the current registry setup owner under `ctx`; the servers then
  // offer the connection information only.
  virtual productbootstrap::ServeFunc RegistryBootstrapHandler(
      const base::Context& ctx, const cspsessionhosts::ProductRunConfig& run) {
    (void)ctx;
    (void)run;
    return {};
  }
};

// The port over an open package; `package` must outlive it.
std::unique_ptr<productAttemptPackage> localPackageAttemptPort(
    csplocalpackage::LocalPackage& package);

// The product window's account product: the account target and its
// prepared view.
struct customerProductAttempt {
  std::shared_ptr<cspsessionhosts::LocalAccountTarget> target;
  cspsessionhosts::LocalAccountTargetView view;
};

// The port over an account attempt: the connection its target prepared (the
// view's publication; ErrAccountOwnerUnavailable when there is none), the
// target's Registry time and its Run. Handing the connection back is the
// target's, on its Close. `account` must outlive the port.
std::unique_ptr<productAttemptPackage> accountAttemptPort(const customerProductAttempt& account);

struct productAttemptOptions {
  nativepackage::VerifiedProductNativePackage package;
  std::function<base::Error()> externalAuthenticated;  // required
  std::function<void()> externalDisconnected;          // required
  std::optional<customerProductAttempt> account;
  std::function<void()> ready;  // may be empty
};

// What the attempt knows of the running companion.
struct productAttemptCompanion {
  productAttemptPackage* package = nullptr;
  std::uint32_t publicID = 0;
  std::string manifestHash;  // the built-in artifact set
};

// One attempt (see the header note). With an account attempt the connection
// is the one its target prepared (the view's publication, run root and
// identity, the target's Registry time) and runs through the target's Run;
// the target hands it back when it is closed. An account attempt without a
// target, run root or the package's publication: ErrAccountOwnerUnavailable.
// Errors: ErrPublicRouteUnavailable,
// ErrAccountOwnerUnavailable, ErrExternalObserversRequired,
// ErrDirectProductAdmission, ErrBootstrapReadiness,
// ErrAdmissionTimeUnavailable; every other error unchanged from the parts
// called. The prepared connection is handed back on every way out, a
// missing external observer included.
base::Error runProductHostAttemptForCustomer(
    const base::Context& ctx, const productAttemptCompanion& companion,
    const std::shared_ptr<productconsole::productConsole>& console,
    const std::shared_ptr<e2ee::LocalTextWriter>& output,
    const std::shared_ptr<cspcontinuous::Limit>& offer,
    const commandbase::developmentProductConsentArms& arms,
    const std::function<base::Error()>& authenticated, productAttemptOptions options);

}  // namespace producthost
