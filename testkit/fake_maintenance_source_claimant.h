// A maintenance source claimant for tests: answers every claim with the
// remaining time (or error) a test sets, optionally running a test's step
// while the claim is out (to move a test clock, or to meet a second caller),
// and keeps the claim records it was asked.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "companion/cspsessionhosts/maintenance_continuation_store.h"

namespace testkit {

inline const base::FixedError ErrFakeSourceClaimRefused{
    "fake maintenance source refused the claim"};

class FakeMaintenanceSourceClaimant final : public cspsessionhosts::maintenanceSourceClaimant {
 public:
  using Step =
      std::function<void(const base::Context&, const cspsessionhosts::maintenanceSourceClaim&)>;

  explicit FakeMaintenanceSourceClaimant(base::Duration remaining = std::chrono::hours(1))
      : remaining_(remaining) {}

  void Answer(base::Duration remaining) {
    std::lock_guard lock(mu_);
    remaining_ = remaining;
    refuse_ = false;
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  // Runs inside each claim, before the answer.
  void During(Step step) {
    std::lock_guard lock(mu_);
    during_ = std::move(step);
  }
  std::vector<cspsessionhosts::maintenanceSourceClaim> Claims() {
    std::lock_guard lock(mu_);
    return claims_;
  }

  base::Result<base::Duration> claimSource(
      const base::Context& ctx, const cspsessionhosts::maintenanceSourceClaim& claim) override {
    Step step;
    {
      std::lock_guard lock(mu_);
      claims_.push_back(claim);
      step = during_;
    }
    if (step) step(ctx, claim);
    std::lock_guard lock(mu_);
    if (refuse_) return base::Fail(ErrFakeSourceClaimRefused);
    return remaining_;
  }

 private:
  std::mutex mu_;
  base::Duration remaining_;
  bool refuse_ = false;
  Step during_;
  std::vector<cspsessionhosts::maintenanceSourceClaim> claims_;
};

}  // namespace testkit
