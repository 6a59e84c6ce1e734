// Stand-ins for what the companion runtime gives the product curl host
// (tests only): the runtime's face with its supervisor, start adapter and
// endpoint catalog manager, and a native caller that can be closed; the
// maintenance consent builder comes with it (testkit/fake_consent_builders.h).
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspsessionhosts/product_curl_application.h"
#include "companion/cspsessionhosts/product_curl_config.h"
#include "testkit/fake_consent_builders.h"
#include "testkit/fake_native_caller.h"

namespace testkit {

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
