#include "companion/cmd/qs-companion/commandbase/startup_progress.h"

#include <limits>

#include "base/context.h"

namespace commandbase {

bool Snapshot::Valid() const {
  if (ID == 0) return phase == kPhaseNone && !Visible;
  return phase >= kPhaseBegun && phase <= kPhaseLogin && !(phase == kPhaseConsent && Visible);
}

void Attempt::SetPhase(int phase) {
  if (phase < kPhaseBegun || phase > kPhaseLogin) return;
  std::lock_guard lock(mu_);
  if (pending_) phase_ = static_cast<Phase>(phase);
}

base::Error Attempt::Publish(const std::function<base::Error()>& step) {
  std::lock_guard lock(mu_);
  if (!pending_ || cancelled_) return base::ErrCanceled;
  pending_ = false;
  cancel_ = nullptr;
  return step ? step() : base::Error();
}

void Attempt::Finish() {
  std::function<void()> dropped;
  std::lock_guard lock(mu_);
  pending_ = false;
  dropped = std::move(cancel_);
  cancel_ = nullptr;
}

void SetPhase(Attempt* attempt, Phase phase) {
  if (attempt) attempt->SetPhase(phase);
}

base::Error Publish(Attempt* attempt, const std::function<base::Error()>& step) {
  if (attempt) return attempt->Publish(step);
  return step ? step() : base::Error();
}

void Finish(Attempt* attempt) {
  if (attempt) attempt->Finish();
}

std::shared_ptr<Attempt> Tracker::Begin(std::function<void()> cancel) {
  if (!cancel) return nullptr;
  const base::ContinuousTime now = Clock().Now();
  std::lock_guard lock(mu_);
  if (next_ == std::numeric_limits<std::uint64_t>::max()) return nullptr;
  ++next_;
  latest_ = std::make_shared<Attempt>(next_, now, std::move(cancel));
  return latest_;
}

Snapshot Tracker::Snapshot(base::ContinuousTime now) {
  std::lock_guard lock(mu_);
  if (!latest_) return {};
  std::lock_guard attemptLock(latest_->mu_);
  if (!latest_->pending_) return {};
  commandbase::Snapshot s{latest_->id_, latest_->phase_, false};
  s.Visible = s.phase != kPhaseConsent && now - latest_->started_ >= kStartupVisibleAfter;
  return s;
}

bool Tracker::Stop(std::uint64_t id) {
  if (id == 0) return false;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (!latest_ || latest_->id_ != id) return false;
    std::lock_guard attemptLock(latest_->mu_);
    if (!latest_->pending_) return false;
    latest_->pending_ = false;
    latest_->cancelled_ = true;
    cancel = std::move(latest_->cancel_);
    latest_->cancel_ = nullptr;
  }
  if (cancel) cancel();
  return true;
}

namespace {

class trackerView final : public cspcompanionrecords::StartupTracker {
 public:
  explicit trackerView(std::shared_ptr<Tracker> tracker) : tracker_(std::move(tracker)) {}
  std::shared_ptr<cspcompanionrecords::StartupAttempt> Begin(
      std::function<void()> cancel) override {
    return tracker_->Begin(std::move(cancel));
  }

 private:
  const std::shared_ptr<Tracker> tracker_;
};

}  // namespace

std::shared_ptr<cspcompanionrecords::StartupTracker> productStartupTracker(
    std::shared_ptr<Tracker> tracker) {
  if (!tracker) return nullptr;
  return std::make_shared<trackerView>(std::move(tracker));
}

}  // namespace commandbase
