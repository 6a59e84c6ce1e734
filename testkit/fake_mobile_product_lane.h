// A recording Mobile product lane for tests of the Mobile host: what the
// host publishes and asks is kept under a lock, in call order; the answers
// to consent requests and the control dispatch are set by the test; the
// invitation request and local action queues are real lane queues the test
// fills. MobileOwnerClosed is a context the test ends with EndOwner.
// Logins and detach controls are handed out from queues the test fills
// (queueLogin, detaches) until the owner ends. Sent() keeps one line per
// message to the parent, in order, which WaitSent waits for.
// FakeHandoverMobileProductLane also offers the handover Login consent.
//
//   auto lane = std::make_shared<testkit::FakeMobileProductLane>();
//   ... host under test publishes ...
//   lane->WaitPresentations(1);          // waits on the lane's own signal
//   EXPECT_EQ(lane->Presentations()[0].label, "...");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_queue.h"
#include "companion/cmd/qs-companion/mobilelane/stream.h"

namespace testkit {

class FakeMobileProductLane : public mobilelane::MobileProductControlLane {
 public:
  struct Presentation {
    std::uint64_t version = 0;
    std::string label;
    std::optional<mobilelane::MobilePresentationCard> card;
  };
  struct Reply {
    std::string correlationID;
    std::string body;  // the detach response or the invitation code
  };

  struct Login {
    std::shared_ptr<mobilelane::mobileProductStream> stream;
    base::Error err;
  };
  struct Detach {
    mobilelane::MobileProductDetachControl control;
    base::Error err;
  };

  // ---- What the test sets (before sharing the lane) ----
  base::Error publishError;
  base::Error localEndError;
  base::Error dispatchError;
  std::string dispatchAnswer = "{}";
  mobilelane::MobileProductJoinDecision joinDecision;
  bool loginAllow = false;
  base::Error consentError;

  void EndOwner() { owner_.cancel(); }

  // Logins and detach controls handed out, in order, until the owner ends.
  mobilelane::LaneQueue<Login> logins{16};
  mobilelane::LaneQueue<Detach> detaches{16};
  // Queues a login stream with no lane behind it and returns it.
  std::shared_ptr<mobilelane::mobileProductStream> queueLogin(std::string id,
                                                              std::string handoverAttempt = "") {
    auto stream = std::make_shared<mobilelane::mobileProductStream>(
        std::weak_ptr<mobilelane::stdioMobileProductLane>(), std::move(id),
        std::move(handoverAttempt));
    (void)logins.TryPut(Login{stream, base::Error()});
    return stream;
  }

  // One line per message to the parent: "agent_state true|false",
  // "publish <copy text>", "retire_connection_info", "reply_detach <id>
  // <response>", "reply_invitation <id> code=<code>", "local_end <reason>",
  // "login_consent", "handover_consent <stream id>".
  std::vector<std::string> Sent() const { return locked(sent_); }
  std::size_t SentCount(std::string_view line) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& s : sent_) n += s == line;
    return n;
  }
  // Waits until `line` was sent `times` times; false after 20 s.
  bool WaitSent(std::string_view line, std::size_t times = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      std::size_t n = 0;
      for (const auto& s : sent_) n += s == line;
      return n >= times;
    });
  }

  // ---- What the host did ----
  std::vector<Presentation> Presentations() const { return locked(presentations_); }
  std::vector<bool> AgentStates() const { return locked(agentStates_); }
  std::vector<std::string> ConnectionInfos() const { return locked(copyTexts_); }
  int Retirements() const {
    std::lock_guard lock(mu_);
    return retirements_;
  }
  std::vector<std::string> LocalEnds() const { return locked(localEnds_); }
  std::vector<std::string> Dispatched() const { return locked(dispatched_); }
  std::vector<Reply> DetachReplies() const { return locked(detachReplies_); }
  std::vector<Reply> InvitationReplies() const { return locked(invitationReplies_); }

  // Waits until at least `n` presentation notices arrived.
  void WaitPresentations(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return presentations_.size() >= n; });
  }

  // ---- The lane ----
  base::Result<std::shared_ptr<mobilelane::mobileProductStream>> AcceptMobileLogin(
      const base::Context& ctx) override {
    auto item = takeUntilOwnerEnd(ctx, logins);
    if (!item) return base::Fail(item.error());
    if (item->err) return base::Fail(item->err);
    return item->stream;
  }
  base::Result<std::string> DispatchControl(const base::Context&,
                                            std::string_view document) override {
    record(dispatched_, std::string(document));
    if (dispatchError) return base::Fail(dispatchError);
    return dispatchAnswer;
  }
  mobilelane::LaneQueue<std::string>& InvitationRequests() override { return invitations_; }
  mobilelane::LaneQueue<std::string>& LocalActions() override { return localActions_; }
  base::Context MobileOwnerClosed() const override { return owner_.ctx; }
  void OfferControllerPresentation(
      std::uint64_t version, std::string_view label,
      const std::optional<mobilelane::MobilePresentationCard>& card) override {
    record(presentations_, Presentation{version, std::string(label), card});
  }
  base::Error PublishAgentState(const base::Context&, bool connected) override {
    record(agentStates_, connected);
    note(connected ? "agent_state true" : "agent_state false");
    return {};
  }
  base::Error PublishConnectionInfo(const base::Context&, base::ByteView,
                                    std::string_view copyText) override {
    record(copyTexts_, std::string(copyText));
    note("publish " + std::string(copyText));
    if (publishError) return publishError;
    return {};
  }
  base::Result<mobilelane::MobileProductDetachControl> ReceiveDetachControl(
      const base::Context& ctx) override {
    auto item = takeUntilOwnerEnd(ctx, detaches);
    if (!item) return base::Fail(item.error());
    if (item->err) return base::Fail(item->err);
    return item->control;
  }
  base::Error ReplyDetachControl(const base::Context&, std::string_view correlationID,
                                 std::string_view response) override {
    record(detachReplies_, Reply{std::string(correlationID), std::string(response)});
    note("reply_detach " + std::string(correlationID) + " " + std::string(response));
    return {};
  }
  base::Error ReplyDirectInvitation(const base::Context&, std::string_view correlationID,
                                    std::string_view code, cspwormhole::Time,
                                    cspwormhole::Time) override {
    record(invitationReplies_, Reply{std::string(correlationID), std::string(code)});
    note("reply_invitation " + std::string(correlationID) + " code=" + std::string(code));
    return {};
  }
  base::Result<mobilelane::MobileProductJoinDecision> RequestJoinConsent(
      const base::Context&, const mobilelane::JoinPrompt&) override {
    if (consentError) return base::Fail(consentError);
    return joinDecision;
  }
  base::Error RequestLocalEnd(const base::Context&, std::string_view reason) override {
    record(localEnds_, std::string(reason));
    note("local_end " + std::string(reason));
    return localEndError;
  }
  base::Result<mobilelane::MobileProductJoinDecision> RequestLocalJoinConsent(
      const base::Context&, const mobilelane::JoinPrompt&) override {
    if (consentError) return base::Fail(consentError);
    return joinDecision;
  }
  base::Result<bool> RequestLocalLoginConsent(const base::Context&,
                                              const mobilelane::LoginPrompt&) override {
    if (consentError) return base::Fail(consentError);
    return loginAllow;
  }
  base::Result<bool> RequestLoginConsent(const base::Context&,
                                         const mobilelane::LoginPrompt&) override {
    note("login_consent");
    if (consentError) return base::Fail(consentError);
    return loginAllow;
  }
  base::Error RetireConnectionInfo(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++retirements_;
    sent_.push_back("retire_connection_info");
    cv_.notify_all();
    return {};
  }

 protected:
  void note(std::string line) { record(sent_, std::move(line)); }

 private:
  // The next item, or errMobileOwnerEnded once the owner has ended (the
  // queue's own error when `ctx` ends first).
  template <class T>
  base::Result<T> takeUntilOwnerEnd(const base::Context& ctx, mobilelane::LaneQueue<T>& queue) {
    if (owner_.ctx.Done()) return base::Fail(mobilelane::errMobileOwnerEnded);
    base::CancelableContext both = base::WithCancel(ctx);
    base::ContextLink link = both.cancel.Link(owner_.ctx);
    auto item = queue.Take(both.ctx);
    link.Undo();
    both.cancel();
    if (item) return item;
    if (owner_.ctx.Done() && !ctx.Done()) return base::Fail(mobilelane::errMobileOwnerEnded);
    return base::Fail(item.error());
  }
  template <class T>
  void record(std::vector<T>& into, T value) {
    {
      std::lock_guard lock(mu_);
      into.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  template <class T>
  std::vector<T> locked(const std::vector<T>& v) const {
    std::lock_guard lock(mu_);
    return v;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Presentation> presentations_;
  std::vector<bool> agentStates_;
  std::vector<std::string> copyTexts_;
  int retirements_ = 0;
  std::vector<std::string> localEnds_;
  std::vector<std::string> dispatched_;
  std::vector<Reply> detachReplies_;
  std::vector<Reply> invitationReplies_;
  std::vector<std::string> sent_;
  mobilelane::LaneQueue<std::string> invitations_{4};
  mobilelane::LaneQueue<std::string> localActions_{1};
  base::CancelableContext owner_ = base::WithCancel(base::Context::Background());
};

// The same lane with the handover Login consent, answered by handoverAllow.
class FakeHandoverMobileProductLane : public FakeMobileProductLane,
                                      public mobilelane::MobileHandoverConsentLane {
 public:
  bool handoverAllow = true;
  base::Result<bool> RequestHandoverLoginConsent(const base::Context&, std::string_view streamID,
                                                 std::string_view,
                                                 const mobilelane::LoginPrompt&) override {
    note("handover_consent " + std::string(streamID));
    return handoverAllow;
  }
};

}  // namespace testkit
