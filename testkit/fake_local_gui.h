// A stand-in for the local GUI's developer page as the product curl host
// sees it (tests only): its consent and cooperative callbacks show one
// question of each kind at a time and wait for the test's answer, the end of
// the page's curl session or the end of the caller's context.
//
//   testkit::FakeLocalGUI gui;
//   config = NewMaintenanceProductCurlConfig(..., gui.Consent(), ..., gui.Cooperative(), ...);
//   gui.Asked().Wait(ctx);            // the question is showing
//   gui.Answer(true);                 // the person approves
//
// While a question of a kind is open a second one fails at once with "local
// Curl approval unavailable" (or "second-controller approval unavailable"),
// as it does after EndSession. With AutoAnswer set every question is
// answered at once. Safe for concurrent use; the callbacks keep the GUI's
// state alive, so a question still waiting after the test has let go of the
// GUI ends with EndSession or its context.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/product_curl_config.h"

namespace testkit {

class FakeLocalGUI {
 public:
  inline static const base::FixedError ErrConsentUnavailable{"local Curl approval unavailable"};
  inline static const base::FixedError ErrCooperativeUnavailable{
      "second-controller approval unavailable"};

  FakeLocalGUI() : state_(std::make_shared<State>()) {}

  cspsessionhosts::LocalProductCurlConsent Consent() const {
    return
        [s = state_](const base::Context& ctx, const cspsessionhosts::ProductCurlConsentPrompt& p) {
          return s->ask(ctx, s->consent, p, ErrConsentUnavailable);
        };
  }
  cspsessionhosts::LocalProductCurlCooperativeConsent Cooperative() const {
    return [s = state_](const base::Context& ctx,
                        const cspsessionhosts::CooperativeAdmissionPrompt& p) {
      return s->ask(ctx, s->cooperative, p, ErrCooperativeUnavailable);
    };
  }

  // Set before the questions come.
  void SetAutoAnswer(std::optional<bool> answer) {
    std::lock_guard lock(state_->mu);
    state_->autoAnswer = answer;
  }
  // Answers the open consent (or cooperative) question; false when none is open.
  bool Answer(bool approved) { return state_->answer(state_->consent, approved); }
  bool AnswerCooperative(bool approved) { return state_->answer(state_->cooperative, approved); }
  // Ends the page's curl session: open questions fail, later ones too.
  void EndSession() {
    std::lock_guard lock(state_->mu);
    state_->closing = true;
    for (auto* k : {&state_->consent, &state_->cooperative})
      if (k->open) k->open->Offer(base::Fail(k->unavailable));
  }

  // Notified when the next consent (cooperative) question shows; replaced
  // by a new one each time a question shows.
  std::shared_ptr<base::Signal> Asked() const { return state_->consent.signal(state_->mu); }
  std::shared_ptr<base::Signal> AskedCooperative() const {
    return state_->cooperative.signal(state_->mu);
  }
  // Notified when the next consent question that shows has closed
  // (answered, failed, or given up when its context ended); replaced by a
  // new one each time a question closes.
  std::shared_ptr<base::Signal> Closed() const {
    std::lock_guard lock(state_->mu);
    return state_->consent.closed;
  }

  std::vector<cspsessionhosts::ProductCurlConsentPrompt> Prompts() const {
    std::lock_guard lock(state_->mu);
    return state_->prompts;
  }
  std::vector<cspsessionhosts::CooperativeAdmissionPrompt> CooperativePrompts() const {
    std::lock_guard lock(state_->mu);
    return state_->cooperativePrompts;
  }

 private:
  struct Kind {
    explicit Kind(base::Error u) : unavailable(std::move(u)) {}
    base::Error unavailable;
    std::optional<base::OneSlot<base::Result<bool>>> open;
    std::shared_ptr<base::Signal> asked = std::make_shared<base::Signal>();
    std::shared_ptr<base::Signal> closed = std::make_shared<base::Signal>();
    std::shared_ptr<base::Signal> signal(std::mutex& mu) {
      std::lock_guard lock(mu);
      return asked;
    }
  };
  struct State {
    std::mutex mu;
    Kind consent{ErrConsentUnavailable};
    Kind cooperative{ErrCooperativeUnavailable};
    std::optional<bool> autoAnswer;
    bool closing = false;
    std::vector<cspsessionhosts::ProductCurlConsentPrompt> prompts;
    std::vector<cspsessionhosts::CooperativeAdmissionPrompt> cooperativePrompts;

    void record(const cspsessionhosts::ProductCurlConsentPrompt& p) { prompts.push_back(p); }
    void record(const cspsessionhosts::CooperativeAdmissionPrompt& p) {
      cooperativePrompts.push_back(p);
    }

    template <typename Prompt>
    base::Result<bool> ask(const base::Context& ctx, Kind& kind, const Prompt& prompt,
                           const base::Error& unavailable) {
      base::OneSlot<base::Result<bool>> slot;
      std::shared_ptr<base::Signal> shown;
      {
        std::lock_guard lock(mu);
        if (closing || kind.open) return base::Fail(unavailable);
        record(prompt);
        if (autoAnswer) return *autoAnswer;
        kind.open = slot;
        shown = std::exchange(kind.asked, std::make_shared<base::Signal>());
      }
      shown->Notify();
      auto answer = slot.Take(ctx);
      std::shared_ptr<base::Signal> closedNow;
      {
        std::lock_guard lock(mu);
        kind.open.reset();
        closedNow = std::exchange(kind.closed, std::make_shared<base::Signal>());
      }
      closedNow->Notify();
      if (!answer) return base::Fail(answer.error());
      return std::move(*answer);
    }
    bool answer(Kind& kind, bool approved) {
      std::lock_guard lock(mu);
      return kind.open && kind.open->Offer(approved);
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace testkit
