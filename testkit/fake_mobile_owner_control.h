// A scriptable phone owner for the Mobile product's tests: the companion's
// authenticated control to the phone (DispatchControl) and, in the claiming
// form, its maintenance source claims (ClaimMaintenanceSource). Each request
// is kept; each answer comes from the test's script (a function of the
// request), or a fixed error. A step may run inside a call to meet a second
// caller or to block until the test lets it go.
//
// FakeHandoverConsent is the local person of a media handover: it keeps the
// prompts it was shown and answers as set, optionally only after the test
// releases it (or the decision's context ends).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cspcompanionrecords/mobile_companion_control.h"
#include "companion/cspsessionhosts/local_media_handover.h"

namespace testkit {

inline const base::FixedError ErrFakeMobileOwnerUnscripted{"fake Mobile owner has no answer"};

// The request in, the answer bytes (or an error) out.
using FakeMobileOwnerScript =
    std::function<base::Result<std::string>(const base::Context&, std::string_view)>;

class FakeMobileOwnerControl : public cspcompanionrecords::MobileCompanionAuthenticatedControl {
 public:
  FakeMobileOwnerControl() = default;
  explicit FakeMobileOwnerControl(FakeMobileOwnerScript dispatch)
      : dispatch_(std::move(dispatch)) {}

  void ScriptDispatch(FakeMobileOwnerScript script) {
    std::lock_guard lock(mu_);
    dispatch_ = std::move(script);
  }
  std::vector<std::string> Dispatched() {
    std::lock_guard lock(mu_);
    return dispatched_;
  }

  base::Result<std::string> DispatchControl(const base::Context& ctx,
                                            std::string_view request) override {
    FakeMobileOwnerScript script;
    {
      std::lock_guard lock(mu_);
      dispatched_.emplace_back(request);
      script = dispatch_;
    }
    if (!script) return base::Fail(ErrFakeMobileOwnerUnscripted);
    return script(ctx, request);
  }

 protected:
  std::mutex mu_;

 private:
  FakeMobileOwnerScript dispatch_;
  std::vector<std::string> dispatched_;
};

// The owner that also answers maintenance source claims.
class FakeClaimingMobileOwnerControl final
    : public FakeMobileOwnerControl,
      public cspcompanionrecords::mobileCompanionMaintenanceSourceControl {
 public:
  FakeClaimingMobileOwnerControl() = default;

  void ScriptClaim(FakeMobileOwnerScript script) {
    std::lock_guard lock(mu_);
    claim_ = std::move(script);
  }
  std::vector<std::string> Claimed() {
    std::lock_guard lock(mu_);
    return claimed_;
  }

  base::Result<std::string> ClaimMaintenanceSource(const base::Context& ctx,
                                                   std::string_view request) override {
    FakeMobileOwnerScript script;
    {
      std::lock_guard lock(mu_);
      claimed_.emplace_back(request);
      script = claim_;
    }
    if (!script) return base::Fail(ErrFakeMobileOwnerUnscripted);
    return script(ctx, request);
  }

 private:
  FakeMobileOwnerScript claim_;
  std::vector<std::string> claimed_;
};

// The local person of a media handover.
class FakeHandoverConsent {
 public:
  // (agent, media, approved) given when asked; an error instead when set.
  void Answer(bool agent, std::string media, bool approved) {
    std::lock_guard lock(state_->mu);
    state_->answer = {agent, std::move(media), approved};
    state_->error = base::Error();
  }
  void Fail(base::Error err) {
    std::lock_guard lock(state_->mu);
    state_->error = std::move(err);
  }
  // From now on an asked person waits for Release (or the decision's end).
  void Hold() {
    std::lock_guard lock(state_->mu);
    state_->hold = true;
  }
  void Release() {
    {
      std::lock_guard lock(state_->mu);
      state_->hold = false;
    }
    state_->changed.notify_all();
  }
  // Raised once the person has been asked (the first time).
  base::Signal& Asked() { return state_->asked; }
  std::vector<cspsessionhosts::LocalHandoverMediaPrompt> Prompts() {
    std::lock_guard lock(state_->mu);
    return state_->prompts;
  }
  // Whether the decision's context had ended when the person answered.
  std::vector<bool> EndedWhenAnswered() {
    std::lock_guard lock(state_->mu);
    return state_->ended;
  }

  cspsessionhosts::LocalHandoverMediaConsent Function() {
    return [state = state_](const base::Context& ctx,
                            const cspsessionhosts::LocalHandoverMediaPrompt& prompt)
               -> base::Result<std::tuple<bool, std::string, bool>> {
      std::unique_lock lock(state->mu);
      state->prompts.push_back(prompt);
      state->asked.Notify();
      // Wake on the decision's end as well as on Release.
      auto wake = ctx.OnEnd([state] {
        {
          std::lock_guard inner(state->mu);
        }
        state->changed.notify_all();
      });
      state->changed.wait(lock, [&] { return !state->hold || ctx.Done(); });
      lock.unlock();
      wake.Detach();
      lock.lock();
      state->ended.push_back(ctx.Done());
      if (!state->error.ok()) return base::Fail(state->error);
      return state->answer;
    };
  }

 private:
  struct shared {
    std::mutex mu;
    std::condition_variable changed;
    bool hold = false;
    std::tuple<bool, std::string, bool> answer{true, "interactive", true};
    base::Error error;
    std::vector<cspsessionhosts::LocalHandoverMediaPrompt> prompts;
    std::vector<bool> ended;
    base::Signal asked;
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

}  // namespace testkit
