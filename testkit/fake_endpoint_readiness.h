// A scripted readiness linearizer for the endpoint catalog manager: whether
// the channel may confirm, and finalisation leases that are counted so a test
// can see each one released exactly once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "companion/cspendpointapi/manager.h"

namespace testkit {

class FakeEndpointReadiness final : public cspendpointapi::ReadinessLinearizer {
 public:
  std::atomic<bool> Ready{true};
  std::atomic<bool> LeaseRefused{false};
  std::atomic<int> Acquired{0};
  std::atomic<int> Released{0};
  std::atomic<int> Asked{0};

  base::Result<std::unique_ptr<cspendpointapi::ConfirmationFinalizationLease>>
  AcquireConfirmationFinalization(const base::Context&, const cspendpointapi::Binding&,
                                  const cspendpointcatalog::Snapshot&, base::WallTime) override {
    if (LeaseRefused) return base::Fail("confirmation finalization lease refused");
    ++Acquired;
    return std::make_unique<lease>(this);
  }
  base::Result<bool> MobileDetachReadiness(const base::Context&, const cspendpointapi::Binding&,
                                           const cspendpointcatalog::Snapshot&) override {
    ++Asked;
    return Ready.load();
  }

 private:
  class lease final : public cspendpointapi::ConfirmationFinalizationLease {
   public:
    explicit lease(FakeEndpointReadiness* owner) : owner_(owner) {}
    void Release() override { ++owner_->Released; }

   private:
    FakeEndpointReadiness* owner_;
  };
};

}  // namespace testkit
