#include "companion/cmd/qs-companion/producthost/product_attempt_bootstrap.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/commandbase/packaged_release_source.h"
#include "companion/cmd/qs-companion/productbootstrap/admission.h"
#include "companion/cmd/qs-companion/producthost/product_attempt.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"

namespace producthost {
namespace {

cspwormhole::Time InvitationTimeOf(base::WallTime t) {
  base::Result<std::int64_t> ns = t.UnixNanos();
  return ns ? cspwormhole::Time::FromUnixNanos(*ns) : cspwormhole::Time();
}

}  // namespace

base::Result<std::shared_ptr<productbootstrap::productBootstrap>> startProductAttemptAccess(
    const base::Context& ctx, const productAttemptAccessInputs& inputs,
    const cspcompanionrecords::ConnectionInfoPublication& publication,
    productAttemptPackage& package, const cspsessionhosts::ProductRunConfig& run,
    const customerProductAttempt* account) {
  const std::function<base::Result<base::WallTime>()>& clock = inputs.clock;
  base::Result<base::WallTime> at = clock();
  if (!at) return base::Fail(at.error());
  commandbase::EmbeddedPackagedReleaseSource release;
  base::Result<cspproductadmission::Admission> admission =
      productbootstrap::packagedCompanionBootstrapAdmission(release, *at);
  if (!admission) return base::Fail(ErrDirectProductAdmission);
  base::Result<std::vector<framedrelay::Carrier>> carriers =
      publication.RelayCarriers([clock] { return clock().value_or(base::WallTime()); });
  if (!carriers) return base::Fail(carriers.error());
  productbootstrap::productBootstrapInputs in;
  in.root = inputs.runRoot;
  in.computerID = inputs.computerID;
  in.relayAddress = publication.RelayAddress();
  in.connectionInfo = [text = inputs.copyText](const base::Context&) -> base::Result<std::string> {
    return text;
  };
  in.publicRouteHandle = inputs.publicRouteHandle;
  in.requestedExpiry = InvitationTimeOf(inputs.expiry);
  in.admission = std::move(*admission);
  in.clock = [clock] { return InvitationTimeOf(clock().value_or(base::WallTime())); };
  in.serve = package.RegistryBootstrapHandler(ctx, run);
  in.relayCarriers = std::move(*carriers);
  // The account attempt's registry setups are served through its target,
  // under the attempt's run configuration.
  if (account) in.serve = accountRegistrySetupServe(account->target, run);
  return productbootstrap::startProductBootstrap(ctx, std::move(in));
}

productbootstrap::ServeFunc accountRegistrySetupServe(
    std::shared_ptr<cspsessionhosts::LocalAccountTarget> target,
    cspsessionhosts::ProductRunConfig run) {
  return [target = std::move(target), run = std::move(run)](
             const base::Context& ctx, bool isPublic,
             cspbootstrap::ServerConfig server) -> base::Error {
    if (!target) return cspsessionhosts::ErrLocalAccountTargetUnavailable;
    return target->ServeRegistryBootstrap(ctx, isPublic, std::move(server), run);
  };
}

}  // namespace producthost
