#include "companion/cmd/qs-companion/mobilehost/mobile_product_testing.h"

#include <string_view>
#include <utility>

namespace mobilehost::testing {

void waitedLog::add(std::string entry) {
  {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  cv_.notify_all();
}

std::vector<std::string> waitedLog::all() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::size_t waitedLog::count(std::string_view entry) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e == entry;
  return n;
}

bool waitedLog::wait(std::string_view entry, std::size_t times) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kFakeWait, [&] {
    std::size_t n = 0;
    for (const auto& e : entries_) n += e == entry;
    return n >= times;
  });
}

void FakeDirectRun::finish(base::Error err) {
  {
    std::lock_guard lock(state_->mu);
    state_->finished = true;
    state_->result = std::move(err);
  }
  state_->cv.notify_all();
}

base::Error FakeDirectRun::await() {
  std::unique_lock lock(state_->mu);
  auto cb = ctx_.OnEnd([state = state_] {
    {
      std::lock_guard g(state->mu);
    }
    state->cv.notify_all();
  });
  state_->cv.wait(lock, [&] { return state_->finished || ctx_.Done(); });
  lock.unlock();
  cb.Detach();
  std::lock_guard again(state_->mu);
  return state_->finished ? state_->result : ctx_.Err();
}

MobileProductConnectionGuide fakeGuide(int n) {
  MobileProductConnectionGuide guide;
  guide.ConnectionInfo = base::Bytes{static_cast<std::uint8_t>(n)};
  guide.CopyText = "QS-LINK-JOIN-1:guide" + std::to_string(n);
  guide.authorizedAt = base::WallTime::FromUnixMillis(1'800'000'000'000);
  guide.expiresAt = base::WallTime::FromUnixMillis(1'800'000'000'000 + 8 * 3600 * 1000);
  return guide;
}

bool FakeMobileProcess::abandonPreparedDirect(const MobileProductConnectionGuide& guide) {
  calls.add("abandonPreparedDirect " + guide.CopyText);
  return true;
}

base::Error FakeMobileProcess::activateMobileHost() {
  calls.add("activateMobileHost");
  return activateError;
}

base::Error FakeMobileProcess::close() {
  calls.add("close");
  return base::Error();
}

base::Result<std::string> FakeMobileProcess::handleDetach(const base::Context&,
                                                          std::string_view payload) {
  calls.add("handleDetach " + std::string(payload));
  if (detach) return detach(payload);
  return std::string(payload);
}

bool FakeMobileProcess::invalidatePreparedDirectDetach(const base::Context&) {
  calls.add("invalidatePreparedDirectDetach");
  return true;
}

void FakeMobileProcess::parkLAN() { calls.add("parkLAN"); }

base::Result<MobileProductConnectionGuide> FakeMobileProcess::prepareDirect(
    const base::Context& ctx) {
  if (prepareFailures.load() > 0) {
    prepareFailures.fetch_sub(1);
    calls.add("prepareDirect failed");
    return base::Fail("prepare failed");
  }
  if (!prepares.load()) {
    calls.add("prepareDirect waiting");
    (void)ctx.WaitFor(std::chrono::hours(24));
    return base::Fail(endedPreparation ? endedPreparation() : ctx.Err());
  }
  int n = ++prepared_;
  calls.add("prepareDirect " + std::to_string(n));
  return fakeGuide(n);
}

base::Error FakeMobileProcess::publishDirectLocalGuide(const base::Context&,
                                                       const MobileProductConnectionGuide&,
                                                       const cspsessionhosts::ProductRunConfig&) {
  return base::Error();
}

base::Error FakeMobileProcess::resumeLAN() {
  calls.add("resumeLAN");
  return resumeLANError;
}

void FakeMobileProcess::retireDirectLocalGuide() { calls.add("retireDirectLocalGuide"); }

void FakeMobileProcess::retireMobileHost() { calls.add("retireMobileHost"); }

base::Error FakeMobileProcess::runDirect(const base::Context& ctx, mobileDirectConfirmationFactory,
                                         mobileDirectPublishCallback publish,
                                         mobileDirectConnectedCallback connected,
                                         const MobileProductConnectionGuide& guide) {
  auto run = std::make_shared<FakeDirectRun>(ctx, std::move(publish), std::move(connected), guide);
  {
    std::lock_guard lock(mu_);
    runs_.push_back(run);
  }
  cv_.notify_all();
  calls.add("runDirect " + guide.CopyText);
  return run->await();
}

base::Error FakeMobileProcess::runMobileLogin(const base::Context& ctx,
                                              std::shared_ptr<cspcarrier::Conn> connection,
                                              mobileLoginConsent consent,
                                              mobileLoginReadinessObserver ready) {
  calls.add("runMobileLogin");
  if (login) return login(ctx, std::move(connection), std::move(consent), std::move(ready));
  return base::Error();
}

std::shared_ptr<FakeDirectRun> FakeMobileProcess::run(std::size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kFakeWait, [&] { return runs_.size() >= n; });
  return runs_.size() >= n ? runs_[n - 1] : nullptr;
}

std::size_t FakeMobileProcess::runCount() {
  std::lock_guard lock(mu_);
  return runs_.size();
}

}  // namespace mobilehost::testing
