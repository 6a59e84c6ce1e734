// LocalPackage as the post-join owner's port (post_join_owner_package.h).
#include "companion/csplocalpackage/local_package.h"

#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/package_producer_services.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/producer_registration.h"
#include "companion/cspcompanionrecords/status2_recovery_store.h"
#include "companion/csplocalpackage/product_post_join_endpoints.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"

namespace csplocalpackage {

std::optional<cspregistrytrust::Store> LocalPackage::postJoinTrustStore() {
  if (!issuance_ || !vault_.present()) return std::nullopt;
  return trustStore_;
}

std::shared_ptr<continuous::Clock> LocalPackage::postJoinContinuousClock() {
  return issuance_ ? issuance_->continuousClock() : nullptr;
}

base::Result<cspcompanionrecords::CompanionIdentityMaterial> LocalPackage::postJoinIdentity() {
  return cspcompanionrecords::companionIdentityMaterial(vault_, authority_.get());
}

base::WallTime LocalPackage::postJoinRequestNow() {
  return registryTime_ ? registryTime_->requestNow() : base::WallTime();
}

base::WallTime LocalPackage::postJoinNow() {
  return registryTime_ ? registryTime_->now() : base::WallTime();
}

base::Result<base::WallTime> LocalPackage::postJoinSampledWall() {
  if (!issuance_) return base::Fail(cspcompanionrecords::ErrIssuanceClockUnavailable);
  auto sample = issuance_->sample();
  if (!sample) return base::Fail(sample.error());
  return sample->wall;
}

base::Error LocalPackage::deletePostJoinStatus2Recovery(base::WallTime now,
                                                        const attachsupervisor::AttachmentID& id) {
  cspvault::Store vault = vault_;  // a handle on the package's vault
  return cspcompanionrecords::deleteStatus2Recovery(vault, now, id);
}

base::Result<cspregistryv2::PreparedChallenge> LocalPackage::preparePostJoinChallenge(
    const cspregistryv2::Client& client, std::string_view action,
    const cspidentity::Binding& companion) {
  return cspcompanionrecords::prepareCompanionChallenge(
      &client, action, companion,
      cspcompanionrecords::packageProducerServices(vault_, trustStore_, authority_, issuance_.get(),
                                                   &base::SystemRandom()));
}

base::Result<cspproductadmission::Admission> LocalPackage::postJoinRelayAdmission(
    base::WallTime now, const cspproductrelease::Verified& release) {
  return productRelayAdmission(now, release);
}

base::Result<productPostJoinEndpoint> LocalPackage::openPrimaryPostJoinEndpoint(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material) {
  return openProductPostJoinEndpoint(ctx, client, routes, material);
}

}  // namespace csplocalpackage
