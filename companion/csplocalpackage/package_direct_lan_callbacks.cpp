// packageDirectLANPorts::directLANCallbacks: the direct LAN callbacks of one
// start, built on the package's runtime (held weakly), its companion
// identity, a join resolver of the start's own and the runtime's maintenance
// continuation store.
#include "companion/csplocalpackage/package_ports.h"

#include "companion/cspcompanionrecords/product_join_resolver.h"
#include "companion/cspcompanionruntime/direct_lan_callbacks.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspsessionhosts/direct_lan_config.h"

namespace csplocalpackage {

base::Result<cspcompanionruntime::DirectLANCallbacks> packageDirectLANPorts::directLANCallbacks(
    std::shared_ptr<const cspproductadmission::Admission> admission,
    const cspsessionhosts::ProductRunConfig& run,
    const cspcompanionrecords::ProductCompanionConsent& consent) {
  std::shared_ptr<cspcompanionruntime::Runtime> r = pkg_.runtime();
  auto identity = companionIdentityMaterial();
  if (!r || !identity) return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
  identity->PrivateKey.Clear();
  // Weak: the callbacks live in hosts the runtime owns.
  std::weak_ptr<cspcompanionruntime::Runtime> weak = r;
  // Built in place: the sources are handed over without a copy or a move.
  return ::cspcompanionruntime::directLANCallbacks({
      .Runtime = r,
      .Companion = identity->Binding,
      .CompanionIdentity = [this] { return companionIdentityMaterial(); },
      .Admission = std::move(admission),
      .Run = run,
      .Consent = consent,
      .Resolver = std::make_shared<cspcompanionrecords::productJoinResolver>([weak] {
        auto live = weak.lock();
        return live ? live->currentTime() : base::WallTime();
      }),
      .Reserve = [weak](base::ByteView intent, base::WallTime at,
                        const cspidentity::Binding& controller)
          -> base::Result<cspsessionhosts::maintenanceContinuationReservation> {
        auto live = weak.lock();
        if (!live) return base::Fail(cspsessionhosts::ErrDirectLANJoinAdmission);
        return live->continuations().reserve(intent, at, controller);
      },
      .RegistrySetup = pkg_.directRegistrySetupHandler(run),
  });
}

}  // namespace csplocalpackage
