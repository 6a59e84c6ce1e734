// Preparing an external endpoint admission for its origin
// (external_endpoint_admission.h).
#include "companion/csplocalpackage/external_endpoint_admission.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/hash.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionrecords/external_registry_selection.h"
#include "companion/cspconnectioninfo/grant_rules.h"
#include "companion/csplocalpackage/at_exit.h"
#include "companion/csplocalpackage/local_package.h"

namespace csplocalpackage {
base::Result<preparedEndpointAdmission> prepareEndpointAdmissionForOrigin(
    ExternalProductScope& scope, const base::Context& ctx,
    const std::shared_ptr<cspbootstrap::DirectRegistrySession>& direct,
    const attachsupervisor::ChannelKey& handle) {
  return externalEndpointAdmission::prepareForOrigin(scope, ctx, direct, handle);
}

base::Result<preparedEndpointAdmission> externalEndpointAdmission::prepareForOrigin(
    ExternalProductScope& scope, const base::Context& ctx,
    const std::shared_ptr<cspbootstrap::DirectRegistrySession>& direct,
    const attachsupervisor::ChannelKey& handle) {
  const auto unavailable = [] { return base::Fail(ErrExternalEndpointPreparation); };
  LocalPackage* local = scope.local();
  LocalPackage* parent = scope.parent();
  if (!local || !parent || (direct != nullptr) == !handle.IsZero()) return unavailable();
  auto use = local->beginProducerUse(ctx);
  if (!use) return unavailable();
  atExit releaseUse{use->release};
  const base::Context& useCtx = use->ctx;

  std::shared_ptr<externalEndpointAdmission> admission(new externalEndpointAdmission());
  admission->scope_ = &scope;
  admission->handle_ = handle;
  admission->directOrigin_ = direct;
  if (direct) {
    if (requireDirectRegistryOrigin(*parent, useCtx, direct)) return unavailable();
  } else {
    auto services = originServicesOf(parent);
    if (!services) return unavailable();
    auto binding = services->resolver->ResolveApplicationBinding(useCtx, handle, services->now);
    if (!binding) return unavailable();
    admission->binding_ = *binding;
  }

  auto publication = scope.PrepareConnection(useCtx);
  if (!publication) return unavailable();
  std::shared_ptr<cspcompanionrecords::activeProductConnection> connection;
  {
    std::lock_guard lock(local->connectionMu_);
    connection = local->connection_;
  }
  if (!connection) return unavailable();
  auto proof = local->prepareProductEndpointProof(useCtx, connection, false);
  if (!proof) return unavailable();
  admission->proof_ = base::SecretBytes(*proof);
  base::Wipe(*proof);

  auto now = local->RegistryTime();
  if (!now) return unavailable();
  auto bootstrap = cspcompanionrecords::VerifyExternalRegistrySelectionAt(
      local->externalRegistrySelection_, *now);
  if (!bootstrap) return unavailable();
  admission->active_ = connection;
  admission->bootstrap_ = std::move(*bootstrap);
  const cspidentity::Binding companion = connection->trust.Companion();
  if (companion.IdentityKey.size() < 32) return unavailable();
  std::copy_n(companion.IdentityKey.data(), 32, admission->admission_.EndpointPublicKey.begin());
  const auto digest = base::crypto::Sha256(admission->proof_.view());
  std::copy(digest.begin(), digest.end(), admission->admission_.AdmissionProofSHA256.begin());
  admission->admission_.ProductRole = std::string(cspcompanionrecords::kEmbeddedProductRole);
  admission->admission_.Operation = std::string(cspconnectioninfo::kOperationRendezvousEndpoint);

  if (!admission->bootstrap_.Sealed() || !admission->bootstrap_.AccountPolicy())
    return unavailable();
  if (admission->requireOrigin(useCtx)) return unavailable();
  if (local->requireCurrentProductConnection(connection, false, connection->lease))
    return unavailable();
  base::Error installed = scope.installEndpointAdmission(admission, [&]() -> base::Error {
    std::lock_guard lock(local->connectionMu_);
    if (local->connection_ != connection || connection->endpointAdmission)
      return ErrExternalEndpointPreparation;
    connection->endpointAdmission = admission;
    return {};
  });
  if (installed) return unavailable();
  return preparedEndpointAdmission{admission, admission->proof_.Clone(), std::move(*publication)};
}

}  // namespace csplocalpackage
