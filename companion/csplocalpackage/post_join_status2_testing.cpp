#include "companion/csplocalpackage/post_join_status2_testing.h"

#include <memory>
#include <mutex>
#include <utility>

#include "companion/cspcompanionrecords/companion_identity_material.h"
#include "companion/cspcompanionrecords/status2_recovery_store.h"
#include "companion/csplocalpackage/product_post_join_endpoints.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/post_join_ticket.h"

namespace csplocalpackage::testing_util {

base::Result<std::shared_ptr<cspcarrier::Conn>> countedWaiting::AwaitPaired(
    const base::Context& ctx) {
  return inner_->AwaitPaired(ctx);
}

void countedWaiting::Close() {
  closes.fetch_add(1);
  inner_->Close();
}

base::Error countedWaiting::CloseResult() {
  Close();
  return closeError_;
}

std::optional<cspregistrytrust::Store> status2Port::postJoinTrustStore() {
  return real_.postJoinTrustStore();
}

std::shared_ptr<continuous::Clock> status2Port::postJoinContinuousClock() {
  return real_.postJoinContinuousClock();
}

base::Result<cspcompanionrecords::CompanionIdentityMaterial> status2Port::postJoinIdentity() {
  return real_.postJoinIdentity();
}

base::WallTime status2Port::postJoinRequestNow() { return real_.postJoinRequestNow(); }

base::WallTime status2Port::postJoinNow() { return real_.postJoinNow(); }

base::Result<base::WallTime> status2Port::postJoinSampledWall() {
  if (sampledWallError) return base::Fail(sampledWallError);
  return real_.postJoinSampledWall();
}

base::Error status2Port::deletePostJoinStatus2Recovery(base::WallTime now,
                                                       const attachsupervisor::AttachmentID& id) {
  return real_.deletePostJoinStatus2Recovery(now, id);
}

base::Result<cspregistryv2::PreparedChallenge> status2Port::preparePostJoinChallenge(
    const cspregistryv2::Client& client, std::string_view action,
    const cspidentity::Binding& companion) {
  return real_.preparePostJoinChallenge(client, action, companion);
}

base::Result<cspregistryv2::IdentityChallenge> status2Port::executePostJoinChallenge(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const cspregistryv2::PreparedChallenge& prepared) {
  return real_.executePostJoinChallenge(ctx, client, prepared);
}

base::Result<cspregistryv2::PreparedPostJoinTicket> status2Port::preparePrimaryPostJoinTicket(
    const cspregistryv2::Client& client, const csppostjoin::PreparedRouteSet& routes,
    base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties) {
  return real_.preparePrimaryPostJoinTicket(client, routes, privateKey, parties);
}

base::Result<cspregistryv2::PostJoinRelayAuthorization> status2Port::executePostJoinTicket(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const cspregistryv2::PreparedPostJoinTicket& prepared) {
  return real_.executePostJoinTicket(ctx, client, prepared);
}

base::Result<cspproductadmission::Admission> status2Port::postJoinRelayAdmission(
    base::WallTime now, const cspproductrelease::Verified& release) {
  return real_.postJoinRelayAdmission(now, release);
}

base::Result<productPostJoinEndpoint> status2Port::openPrimaryPostJoinEndpoint(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material) {
  auto opened = real_.openPrimaryPostJoinEndpoint(ctx, client, routes, material);
  if (opened && opened->waiting) {
    primary = std::make_shared<countedWaiting>(opened->waiting, primaryCloseError);
    opened->waiting = primary;
  }
  return opened;
}

base::Error status2Port::putPostJoinStatus2Recovery(
    std::string_view expectedStage, base::WallTime now,
    const cspcompanionrecords::status2RecoveryWrite& next) {
  base::Error err = real_.putPostJoinStatus2Recovery(expectedStage, now, next);
  if (!err) {
    std::lock_guard lock(mu_);
    stages_.emplace_back(next.Stage);
  }
  return err;
}

base::Error status2Port::retireInterruptedPostJoinStatus2Recovery(
    base::WallTime now, const attachsupervisor::AttachmentID& id,
    const std::array<std::uint8_t, 32>& routeDigest) {
  retirements.fetch_add(1);
  if (retireError) return retireError;
  return real_.retireInterruptedPostJoinStatus2Recovery(now, id, routeDigest);
}

base::Result<cspregistryv2::PreparedPostJoinTicket> status2Port::prepareRetryPostJoinTicket(
    const cspregistryv2::Client& client, const csppostjoin::PreparedRouteSet& routes,
    base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties) {
  return real_.prepareRetryPostJoinTicket(client, routes, privateKey, parties);
}

base::Result<productPostJoinEndpoint> status2Port::openRetryPostJoinEndpoint(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material) {
  auto opened = real_.openRetryPostJoinEndpoint(ctx, client, routes, material);
  if (opened && opened->waiting) {
    auto counted = std::make_shared<countedWaiting>(opened->waiting, base::Error());
    opened->waiting = counted;
    std::lock_guard lock(mu_);
    retries_.push_back(counted);
  }
  if (afterRetryOpen) afterRetryOpen();
  if (retryOpenError) {
    if (opened && opened->waiting) opened->waiting->Close();
    return base::Fail(retryOpenError);
  }
  return opened;
}

std::vector<std::string> status2Port::Stages() const {
  std::lock_guard lock(mu_);
  return stages_;
}

bool status2Port::RetriesClosed() const {
  std::lock_guard lock(mu_);
  for (const auto& r : retries_)
    if (r->closes.load() == 0) return false;
  return true;
}

std::size_t status2Port::RetriesOpened() const {
  std::lock_guard lock(mu_);
  return retries_.size();
}

}  // namespace csplocalpackage::testing_util
