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

#include "companion/csplocalpackage/post_join_owner_package.h"

namespace csplocalpackage::testing_util {

// An endpoint of the real relay whose closes are counted; `closeError` is
// what CloseResult reports after closing.
class countedWaiting final : public cspcompanionrecords::productPostJoinWaiting {
 public:
  countedWaiting(std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> inner,
                 base::Error closeError)
      : inner_(std::move(inner)), closeError_(std::move(closeError)) {}
  base::Result<std::shared_ptr<cspcarrier::Conn>> AwaitPaired(const base::Context& ctx) override {
    return inner_->AwaitPaired(ctx);
  }
  void Close() override {
    closes.fetch_add(1);
    inner_->Close();
  }
  base::Error CloseResult() override {
    Close();
    return closeError_;
  }
  std::atomic<int> closes{0};

 private:
  const std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> inner_;
  const base::Error closeError_;
};

class status2Port final : public postJoinOwnerPackage {
 public:
  explicit status2Port(postJoinOwnerPackage& real) : real_(real) {}

  std::optional<cspregistrytrust::Store> postJoinTrustStore() override {
    return real_.postJoinTrustStore();
  }
  std::shared_ptr<continuous::Clock> postJoinContinuousClock() override {
    return real_.postJoinContinuousClock();
  }
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> postJoinIdentity() override {
    return real_.postJoinIdentity();
  }
  base::WallTime postJoinRequestNow() override { return real_.postJoinRequestNow(); }
  base::WallTime postJoinNow() override { return real_.postJoinNow(); }
  base::Result<base::WallTime> postJoinSampledWall() override {
    if (sampledWallError) return base::Fail(sampledWallError);
    return real_.postJoinSampledWall();
  }
  base::Error deletePostJoinStatus2Recovery(base::WallTime now,
                                            const attachsupervisor::AttachmentID& id) override {
    return real_.deletePostJoinStatus2Recovery(now, id);
  }
  base::Result<cspregistryv2::PreparedChallenge> preparePostJoinChallenge(
      const cspregistryv2::Client& client, std::string_view action,
      const cspidentity::Binding& companion) override {
    return real_.preparePostJoinChallenge(client, action, companion);
  }
  base::Result<cspregistryv2::IdentityChallenge> executePostJoinChallenge(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const cspregistryv2::PreparedChallenge& prepared) override {
    return real_.executePostJoinChallenge(ctx, client, prepared);
  }
  base::Result<cspregistryv2::PreparedPostJoinTicket> preparePrimaryPostJoinTicket(
      const cspregistryv2::Client& client, const csppostjoin::PreparedRouteSet& routes,
      base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties) override {
    return real_.preparePrimaryPostJoinTicket(client, routes, privateKey, parties);
  }
  base::Result<cspregistryv2::PostJoinRelayAuthorization> executePostJoinTicket(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const cspregistryv2::PreparedPostJoinTicket& prepared) override {
    return real_.executePostJoinTicket(ctx, client, prepared);
  }
  base::Result<cspproductadmission::Admission> postJoinRelayAdmission(
      base::WallTime now, const cspproductrelease::Verified& release) override {
    return real_.postJoinRelayAdmission(now, release);
  }
  base::Result<productPostJoinEndpoint> openPrimaryPostJoinEndpoint(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes,
      const productPostJoinEndpointMaterial& material) override {
    auto opened = real_.openPrimaryPostJoinEndpoint(ctx, client, routes, material);
    if (opened && opened->waiting) {
      primary = std::make_shared<countedWaiting>(opened->waiting, primaryCloseError);
      opened->waiting = primary;
    }
    return opened;
  }

  base::Error putPostJoinStatus2Recovery(
      std::string_view expectedStage, base::WallTime now,
      const cspcompanionrecords::status2RecoveryWrite& next) override {
    base::Error err = real_.putPostJoinStatus2Recovery(expectedStage, now, next);
    if (!err) {
      std::lock_guard lock(mu_);
      stages_.emplace_back(next.Stage);
    }
    return err;
  }
  base::Error retireInterruptedPostJoinStatus2Recovery(
      base::WallTime now, const attachsupervisor::AttachmentID& id,
      const std::array<std::uint8_t, 32>& routeDigest) override {
    retirements.fetch_add(1);
    if (retireError) return retireError;
    return real_.retireInterruptedPostJoinStatus2Recovery(now, id, routeDigest);
  }
  base::Result<cspregistryv2::PreparedPostJoinTicket> prepareRetryPostJoinTicket(
      const cspregistryv2::Client& client, const csppostjoin::PreparedRouteSet& routes,
      base::ByteView privateKey, const cspregistryv2::PostJoinTicketParties& parties) override {
    return real_.prepareRetryPostJoinTicket(client, routes, privateKey, parties);
  }
  base::Result<productPostJoinEndpoint> openRetryPostJoinEndpoint(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes,
      const productPostJoinEndpointMaterial& material) override {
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

  // The stages written, in order.
  std::vector<std::string> Stages() const {
    std::lock_guard lock(mu_);
    return stages_;
  }
  // Every retry endpoint the relay opened has been closed.
  bool RetriesClosed() const {
    std::lock_guard lock(mu_);
    for (const auto& r : retries_)
      if (r->closes.load() == 0) return false;
    return true;
  }
  std::size_t RetriesOpened() const {
    std::lock_guard lock(mu_);
    return retries_.size();
  }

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
