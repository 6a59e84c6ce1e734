// Stand-ins for what the companion runtime gives the product curl host
// (tests only): the maintenance consent builder, the runtime's face with its
// supervisor, start adapter and endpoint catalog manager, and a native caller
// that can be closed.
//
//   testkit::FakeConsentBuilders builders;
//   auto runtime = std::make_shared<testkit::FakeProductCurlRuntime>();
//   runtime->Supervisor = served.supervisor;
//   runtime->EndpointAPI = std::make_shared<testkit::FakeEndpointCatalogManager>();
//
// Settings are set before use; counters and records are read after the calls
// returned (records under Mu).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <algorithm>
#include <array>
#include "base/error.h"
#include "base/hash.h"
#include "base/wall_time.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsessionhosts/product_curl_application.h"
#include "companion/cspsessionhosts/product_curl_config.h"
#include "testkit/fake_native_caller.h"

namespace testkit {

// The maintenance consent as the product runtime builds it: both instants
// taken to whole milliseconds, the period more than 5 s and at most 8 h, the
// maintenance capability list, one allowed root.
class FakeConsentBuilders final : public cspsessionhosts::ProductConsentBuilders {
 public:
  base::Result<cspsupervisor::ConsentRequest> NewMaintenanceProductConsent(
      cspcurl::Instant authorizedAt, cspcurl::Instant expiry) const override {
    using namespace std::chrono;
    const auto at = floor<milliseconds>(authorizedAt).time_since_epoch().count();
    const auto until = floor<milliseconds>(expiry).time_since_epoch().count();
    if (at <= 0 || until - at <= 5000 || until - at > 8 * 3600 * 1000)
      return base::Fail("bounded maintenance product policy rejected");
    cspsupervisor::ConsentRequest r;
    for (auto c : cspsessionhosts::kMaintenanceCapabilities)
      r.EffectiveCapabilities.emplace_back(c);
    r.AllowedRoots = {"agent-maintenance"};
    r.GrantVersion = 4;
    r.PrivilegeLevel = "user";
    r.Workspace = "agent-maintenance";
    r.Lifetime = "bounded";
    r.CanonicalGrant = base::ToBytes("{\"grant\":\"maintenance\"}");
    r.AuthorizedAt = base::WallTime::FromUnixMillis(at);
    r.AuthorizationExpiry = base::WallTime::FromUnixMillis(until);
    return r;
  }

  // The package's own completion (productConsentForCompanion).
  base::Result<CompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& request,
      const cspidentity::Binding& binding) const override {
    return cspsessionhosts::MaintenanceConsentBuilders().productConsentForCompanion(request,
                                                                                    binding);
  }
};

// Records the operations it is asked about; claims none.
class FakeStartAdapter final : public linkapi::OperationInterceptor {
 public:
  linkapi::InterceptResult Intercept(const base::Context&, const linkapi::Call& call,
                                     linkapi::SystemTime, const linkapi::CallDeadline&) override {
    std::lock_guard lock(Mu);
    Asked.push_back(call.Operation);
    return {};
  }
  std::mutex Mu;
  std::vector<std::string> Asked;  // under Mu
};

class FakeEndpointCatalogManager final : public cspsessionhosts::EndpointCatalogManager {
 public:
  linkapi::InterceptResult Intercept(const base::Context&, const linkapi::Call& call,
                                     linkapi::SystemTime, const linkapi::CallDeadline&) override {
    std::lock_guard lock(Mu);
    Asked.push_back(call.Operation);
    return {};
  }
  base::Result<std::unique_ptr<linkapi::ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context&, const linkapi::Call&, std::string_view) override {
    return std::unique_ptr<linkapi::ResponseDeliveryCommit>();
  }
  void ChannelClosed(const linkapi::ApplicationBinding& binding) override {
    std::lock_guard lock(Mu);
    Closed.push_back(binding);
  }
  base::Error Publish(std::string_view endpointType, std::string_view availability,
                      std::string_view reason, const attachsupervisor::AttachmentID& attachment,
                      const attachsupervisor::BootGeneration& boot, base::WallTime at) override {
    std::lock_guard lock(Mu);
    Published.push_back({std::string(endpointType), std::string(availability), std::string(reason),
                         attachment, boot, at});
    return PublishError;
  }

  struct Publication {
    std::string EndpointType, Availability, Reason;
    attachsupervisor::AttachmentID Attachment;
    attachsupervisor::BootGeneration Boot;
    base::WallTime At;
  };
  base::Error PublishError;
  std::mutex Mu;
  std::vector<std::string> Asked;                   // under Mu
  std::vector<linkapi::ApplicationBinding> Closed;  // under Mu
  std::vector<Publication> Published;               // under Mu
};

class FakeProductCurlRuntime final : public cspsessionhosts::ProductCurlRuntime {
 public:
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor() const override {
    return Supervisor;
  }
  std::shared_ptr<linkapi::OperationInterceptor> startLink() const override { return StartLink; }
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> endpointAPI() const override {
    return EndpointAPI;
  }
  base::WallTime currentTime() const override { return Now ? Now() : base::WallTime(); }

  std::shared_ptr<attachsupervisor::CompanionSupervisor> Supervisor;
  std::shared_ptr<linkapi::OperationInterceptor> StartLink;
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> EndpointAPI;
  std::function<base::WallTime()> Now = [] { return base::SystemWallClock().Now(); };
};

// The strict fake native caller with Close.
class FakeProductCurlCaller final : public cspsessionhosts::ProductCurlCaller {
 public:
  explicit FakeProductCurlCaller(std::string sessionID) : Native(std::move(sessionID)) {}
  base::Result<std::string> Call(const base::Context& ctx, std::string_view requestID,
                                 std::string_view category, linkapi::SystemTime deadline,
                                 std::string_view request) override {
    return Native.Call(ctx, requestID, category, deadline, request);
  }
  base::Error Close() override {
    ++Closes;
    return CloseError;
  }
  FakeNativeCaller Native;
  base::Error CloseError;
  std::atomic<int> Closes{0};
};

}  // namespace testkit
