#include "companion/cspcompanionruntime/direct_lan_start.h"

#include <functional>
#include <memory>
#include <utility>

#include "base/bytes.h"
#include "base/worker_pool.h"
#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/product_consent.h"
#include "companion/cspcompanionrecords/product_opaque_setup.h"
#include "companion/cspcompanionruntime/direct_lan_ports.h"
#include "companion/cspcompanionruntime/direct_lan_start_internal.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"

namespace cspcompanionruntime {
namespace {

// Undoes, unless dismissed, what a failed start built.
class Undo {
 public:
  explicit Undo(std::function<void()> fn) : fn_(std::move(fn)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (fn_) fn_();
  }
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

void closeOwner(cspsessionhosts::SessionHostRuntime& runtime,
                const std::shared_ptr<cspsessionhosts::RuntimeOwned>& owner) {
  owner->closeRuntime();
  runtime.unregisterOwned(owner.get());
}

}  // namespace

base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> StartDirectLAN(
    DirectLANPorts& package, const base::Context& ctx,
    const cspsessionhosts::DirectLANConfig& config) {
  // The form check decodes the password into a buffer it wipes before it
  // returns; nothing decoded survives this line.
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime = package.runtime();
  if (!runtime || ctx.Done()) return base::Fail(cspsessionhosts::ErrDirectLANConfig);
  if (base::Error err = cspsessionhosts::checkDirectLANConfig(config)) return base::Fail(err);
  const cspsessionhosts::ProductRunConfig& run = config.Run;

  if (!run.lifetime) return base::Fail(cspcontinuous::ErrLimitContextUnavailable);
  auto lifetime = run.lifetime->Context(ctx);
  if (!lifetime) return base::Fail(lifetime.error());
  Undo cancelLifetime([cancel = lifetime->cancel] { cancel(); });

  auto identity = package.companionIdentityMaterial();
  if (!identity) return base::Fail(identity.error());
  // The identity value wipes its key when it goes, on every way out.
  auto consent = package.productConsentForCompanion(run.Consent, identity->Binding);
  if (!consent) return base::Fail(consent.error());
  auto callbacks = package.directLANCallbacks(config.Admission, run, *consent);
  if (!callbacks) return base::Fail(callbacks.error());
  auto setup = package.loadOrCreateProductServerSetup(identity->Binding);
  if (!setup) return base::Fail(setup.error());
  // The Join host keeps copies of its own; this one, identifier included,
  // is overwritten on every way out.
  Undo wipeSetup([&setup] { cspcompanionrecords::clearProductServerSetup(&*setup); });

  const auto now = [runtime = std::weak_ptr<cspsessionhosts::SessionHostRuntime>(runtime)] {
    auto r = runtime.lock();
    return r ? r->currentTime() : base::WallTime();
  };

  auto join = newDirectLANJoinHost(package, runtime, *identity, *setup, *callbacks, now);
  if (!join) return base::Fail(join.error());
  Undo closeJoin([&] { closeOwner(*runtime, join->owner); });

  auto login = newDirectLANLoginHost(package, runtime, *identity, *consent, run, now);
  if (!login) return base::Fail(login.error());
  Undo closeLogin([&] { closeOwner(*runtime, login->owner); });

  auto protocol =
      newDirectLANProtocolHost(package, config, *consent, *callbacks, join->host, login->host, now);
  if (!protocol) return base::Fail(protocol.error());

  cspsessionhosts::DirectLANHostParts parts;
  parts.runtime = runtime;
  parts.protocol = protocol->host;
  parts.join = join->owner;
  parts.login = login->owner;
  parts.password = protocol->password;
  parts.address = protocol->address;
  parts.cancelLifetime = [cancel = lifetime->cancel] { cancel(); };
  auto host = std::make_shared<cspsessionhosts::DirectLANHost>(std::move(parts));
  closeLogin.Dismiss();
  closeJoin.Dismiss();
  cancelLifetime.Dismiss();

  // The lifetime watch: the end callback runs on the shared timer thread and
  // must not block, so the close (which waits for sessions) goes to a worker.
  // It holds the host only weakly: a host its owner dropped is closed by its
  // own close path, not kept alive by the watch.
  (void)lifetime->ctx.OnEnd([weak = std::weak_ptr<cspsessionhosts::DirectLANHost>(host)] {
    base::SharedWorkers().Post([weak] {
      if (auto h = weak.lock()) h->Close();
    });
  });
  return host;
}

base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> StartDirectLAN(
    MobileDirectLANProduct& product, const base::Context& ctx,
    const cspsessionhosts::DirectLANConfig& config) {
  auto [package, release] = product.beginLocalUse();
  Undo end([release = std::move(release)] {
    if (release) release();
  });
  if (!package) return base::Fail(cspsessionhosts::ErrMobileDirectLAN);
  return StartDirectLAN(*package, ctx, config);
}

}  // namespace cspcompanionruntime
