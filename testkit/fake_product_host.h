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
// Settings are set before use; records are read under Mu.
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
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor() const override {
    return Supervisor;
  }
  std::shared_ptr<linkapi::OperationInterceptor> startLink() const override { return StartLink; }
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> endpointAPI() const override {
    return EndpointAPI;
  }
  base::WallTime currentTime() const override {
    const base::WallTime now = base::SystemWallClock().Now();
    return Offset.count() == 0 ? now : now.Add(Offset).value_or(base::WallTime());
  }

  base::Result<std::shared_ptr<cspcurlruntime::Manager>> NewCurlManager() override {
    if (!Manager) return base::Fail("persistent local Companion Curl manager unavailable");
    return Manager;
  }
  base::Error registerOwned(std::shared_ptr<cspsessionhosts::RuntimeOwned> owned) override {
    std::unique_lock lock(Mu);
    if (Closed) {
      lock.unlock();
      owned->closeRuntime();
      return base::Error::Fixed("Companion runtime is closed");
    }
    Owned.push_back(std::move(owned));
    return base::Error();
  }
  // Closes what was registered, newest first, as the runtime does.
  void CloseRuntime() {
    std::vector<std::shared_ptr<cspsessionhosts::RuntimeOwned>> owned;
    {
      std::lock_guard lock(Mu);
      Closed = true;
      owned.swap(Owned);
    }
    for (auto it = owned.rbegin(); it != owned.rend(); ++it) (*it)->closeRuntime();
  }
  base::Result<cspsessionhosts::PackagedProductRelease> packagedProductRelease(
      base::WallTime) override {
    if (ReleaseError) return base::Fail(ReleaseError);
    return cspsessionhosts::PackagedProductRelease{Release, Roots};
  }
  cspsessionhosts::CooperativeAdmissionOverview CooperativeAdmissionOverview() override {
    std::lock_guard lock(Mu);
    return Overview;
  }
  // The prompt over the set overview, without an authority behind it: each
  // confirmation is a fresh object numbered by its nonce's first byte.
  base::Result<cspsessionhosts::CooperativeAdmissionPrompt> PrepareCooperativeAdmission(
      const cspsupervisor::EffectiveConsent* consent,
      const attachsupervisor::AttachmentProposal& proposal) override {
    std::lock_guard lock(Mu);
    cspsessionhosts::CooperativeAdmissionPrompt p;
    p.Overview = Overview;
    p.Candidate = cspsessionhosts::cooperativeCandidateOverview(
        consent, attachsupervisor::BootGeneration(), attachsupervisor::AttachmentID(), proposal);
    cspsessionhosts::Hash32 nonce{};
    nonce[0] = static_cast<std::uint8_t>(++Prepared);
    p.Confirmation =
        std::make_shared<const cspsessionhosts::CooperativeAdmissionConfirmation>(nullptr, nonce);
    return p;
  }
  base::Error ConfirmCooperativeAdmission(
      const std::shared_ptr<const cspsessionhosts::CooperativeAdmissionConfirmation>& confirmation)
      override {
    std::lock_guard lock(Mu);
    if (confirmation) ++Confirmed;
    return ConfirmError;
  }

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
  rawendpoint::ReplyHandler Replies() override {
    return
        [](const rawendpoint::Exchange&, const rawendpoint::Request&, rawendpoint::ReplyWriter& w) {
          rawendpoint::Response r;
          r.body = "front";
          (void)w.Reply(r);
        };
  }
  base::Error Close() override {
    ++Closes;
    return CloseError;
  }
  base::Error CloseError;
  std::atomic<int> Closes{0};
};

// Builds fake fronts and keeps each with the configuration it was given.
class FakeProductCurlFronts {
 public:
  cspsessionhosts::ProductCurlFrontFactory Factory() {
    return [this](cspsessionhosts::ProductCurlFrontConfig config)
               -> base::Result<std::shared_ptr<cspsessionhosts::ProductCurlFront>> {
      std::lock_guard lock(Mu);
      if (Refusal) return base::Fail(Refusal);
      auto front = std::make_shared<FakeProductCurlFront>();
      front->CloseError = CloseError;
      Configs.push_back(std::move(config));
      Fronts.push_back(front);
      return std::shared_ptr<cspsessionhosts::ProductCurlFront>(front);
    };
  }
  base::Error Refusal;
  base::Error CloseError;
  std::mutex Mu;
  std::vector<cspsessionhosts::ProductCurlFrontConfig> Configs;  // under Mu
  std::vector<std::shared_ptr<FakeProductCurlFront>> Fronts;     // under Mu
};

}  // namespace testkit
