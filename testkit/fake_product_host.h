// Stand-ins for what the product curl host is started with (tests only): the
// host's face of the companion runtime over a real curl manager, and a curl
// front that answers every request with 200 "front" and counts its closes.
//
//   auto runtime = std::make_shared<testkit::FakeProductCurlHostRuntime>();
//   runtime->Supervisor = supervisor;
//   runtime->Manager = manager;
//   testkit::FakeProductCurlFronts fronts;
//   auto host = ProductCurlHost::startProductCurlHost(ctx, runtime, target, config,
//   fronts.Factory());
//
// Settings are set before use; records are read under Mu. The fakes stand
// above the session hosts, so their bodies are compiled with the session
// hosts' test support (cspsessionhosts/fake_product_host_testing.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "testkit/fake_product_runtime.h"

namespace testkit {

class FakeProductCurlHostRuntime final : public cspsessionhosts::ProductCurlHostRuntime {
 public:
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor() const override;
  std::shared_ptr<linkapi::OperationInterceptor> startLink() const override;
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> endpointAPI() const override;
  base::WallTime currentTime() const override;

  base::Result<std::shared_ptr<cspcurlruntime::Manager>> NewCurlManager() override;
  base::Error registerOwned(std::shared_ptr<cspsessionhosts::RuntimeOwned> owned) override;
  // Closes what was registered, newest first, as the runtime does.
  void CloseRuntime();
  base::Result<cspsessionhosts::PackagedProductRelease> packagedProductRelease(
      base::WallTime) override;
  cspsessionhosts::CooperativeAdmissionOverview CooperativeAdmissionOverview() override;
  // The prompt over the set overview, without an authority behind it: each
  // confirmation is a fresh object numbered by its nonce's first byte.
  base::Result<cspsessionhosts::CooperativeAdmissionPrompt> PrepareCooperativeAdmission(
      const cspsupervisor::EffectiveConsent* consent,
      const attachsupervisor::AttachmentProposal& proposal) override;
  base::Error ConfirmCooperativeAdmission(
      const std::shared_ptr<const cspsessionhosts::CooperativeAdmissionConfirmation>& confirmation)
      override;

  std::shared_ptr<attachsupervisor::CompanionSupervisor> Supervisor;
  std::shared_ptr<linkapi::OperationInterceptor> StartLink;
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> EndpointAPI;
  std::shared_ptr<cspcurlruntime::Manager> Manager;
  // The packaged release a relay route builds its admission from; the
  // default (no statement) builds none.
  cspproductrelease::Verified Release;
  std::vector<base::Bytes> Roots;
  base::Error ReleaseError;
  base::Error ConfirmError;
  std::chrono::milliseconds Offset{0};  // how far the runtime's clock runs ahead of the system's

  std::mutex Mu;
  cspsessionhosts::CooperativeAdmissionOverview Overview;             // under Mu
  int Prepared = 0;                                                   // under Mu
  int Confirmed = 0;                                                  // under Mu
  bool Closed = false;                                                // under Mu
  std::vector<std::shared_ptr<cspsessionhosts::RuntimeOwned>> Owned;  // under Mu
};

class FakeProductCurlFront final : public cspsessionhosts::ProductCurlFront {
 public:
  rawendpoint::ReplyHandler Replies() override;
  base::Error Close() override;
  base::Error CloseError;
  std::atomic<int> Closes{0};
};

// Builds fake fronts and keeps each with the configuration it was given.
class FakeProductCurlFronts {
 public:
  cspsessionhosts::ProductCurlFrontFactory Factory();
  base::Error Refusal;
  base::Error CloseError;
  std::mutex Mu;
  std::vector<cspsessionhosts::ProductCurlFrontConfig> Configs;  // under Mu
  std::vector<std::shared_ptr<FakeProductCurlFront>> Fronts;     // under Mu
};

}  // namespace testkit
