// The post-join owner's package port as the status-2 tests hand it over: the
// real package behind it, with each stage the owner wrote recorded and a few
// seams a test arms (inside the retry opening, a refused opening, sampled
// time or retirement, endpoints whose closes are counted). Tests only.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/post_join_owner.h"
#include "companion/csplocalpackage/post_join_owner_package.h"

namespace csplocalpackage::testing_util {

// An endpoint of the real relay whose closes are counted; `closeError` is
// what CloseResult reports after closing.
class countedWaiting final : public cspcompanionrecords::productPostJoinWaiting {
 public:
  countedWaiting(std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> inner,
                 base::Error closeError)
      : inner_(std::move(inner)), closeError_(std::move(closeError)) {}
  base::Result<std::shared_ptr<cspcarrier::Conn>> AwaitPaired(const base::Context& ctx) override;
  void Close() override;
  base::Error CloseResult() override;
  std::atomic<int> closes{0};

 private:
  const std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> inner_;
  const base::Error closeError_;
};

class status2Port final : public postJoinOwnerPackage {
 public:
  explicit status2Port(postJoinOwnerPackage& real) : real_(real) {}

  std::optional<cspregistrytrust::Store> postJoinTrustStore() override;
  std::shared_ptr<continuous::Clock> postJoinContinuousClock() override;
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> postJoinIdentity() override;
  base::WallTime postJoinRequestNow() override;
  base::WallTime postJoinNow() override;
  base::Result<base::WallTime> postJoinSampledWall() override;
  base::Error deletePostJoinStatus2Recovery(base::WallTime now,
                                            const attachsupervisor::AttachmentID& id) override;
  base::Result<cspregistryv2::PreparedChallenge> preparePostJoinChallenge(
      const cspregistryv2::Client& client, std::string_view action,
      const cspidentity::Binding& companion) override;
  base::Result<cspregistryv2::IdentityChallenge> executePostJoinChallenge(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const cspregistryv2::PreparedChallenge& prepared) override;
  base::Result<cspregistryv2::PreparedPostJoinTicket> preparePrimaryPostJoinTicket(
      const cspregistryv2::Client& client, const csppostjoin::PreparedRouteSet& routes,
      base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties) override;
  base::Result<cspregistryv2::PostJoinRelayAuthorization> executePostJoinTicket(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const cspregistryv2::PreparedPostJoinTicket& prepared) override;
  base::Result<cspproductadmission::Admission> postJoinRelayAdmission(
      base::WallTime now, const cspproductrelease::Verified& release) override;
  base::Result<productPostJoinEndpoint> openPrimaryPostJoinEndpoint(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes,
      const productPostJoinEndpointMaterial& material) override;

  base::Error putPostJoinStatus2Recovery(
      std::string_view expectedStage, base::WallTime now,
      const cspcompanionrecords::status2RecoveryWrite& next) override;
  base::Error retireInterruptedPostJoinStatus2Recovery(
      base::WallTime now, const attachsupervisor::AttachmentID& id,
      const std::array<std::uint8_t, 32>& routeDigest) override;
  base::Result<cspregistryv2::PreparedPostJoinTicket> prepareRetryPostJoinTicket(
      const cspregistryv2::Client& client, const csppostjoin::PreparedRouteSet& routes,
      base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties) override;
  base::Result<productPostJoinEndpoint> openRetryPostJoinEndpoint(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes,
      const productPostJoinEndpointMaterial& material) override;

  // The stages written, in order.
  std::vector<std::string> Stages() const;
  // Every retry endpoint the relay opened has been closed.
  bool RetriesClosed() const;
  std::size_t RetriesOpened() const;

  // Set before the owner runs.
  base::Error primaryCloseError;
  base::Error retryOpenError;  // the opening fails after the relay answered
  base::Error retireError;
  base::Error sampledWallError;          // the issuance store's sampled time fails
  std::function<void()> afterRetryOpen;  // inside the opening, before it returns
  std::shared_ptr<countedWaiting> primary;
  std::atomic<int> retirements{0};

 private:
  postJoinOwnerPackage& real_;
  mutable std::mutex mu_;
  std::vector<std::string> stages_;
  std::vector<std::shared_ptr<countedWaiting>> retries_;
};

}  // namespace csplocalpackage::testing_util
