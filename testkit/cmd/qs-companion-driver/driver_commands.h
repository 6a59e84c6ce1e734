// The driver's commands on standard input and the consent prompts they
// answer.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace qsdriver {

// The commands of standard input after the passphrase: answers queue for
// the prompt that waits, the rest are handled as they come.
class Commands {
 public:
  void Push(std::string line) {
    std::lock_guard lock(mu_);
    if (line == "close") {
      closed_ = true;
    } else if (line == "allow" || line == "deny") {
      answers_.push_back(line == "allow");
    } else {
      other_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  void End() { Push("close"); }

  // The next answer; none once the context ends or close comes first.
  std::optional<bool> Answer(const base::Context& ctx) {
    // The context's end wakes the wait; mu_ is never held across I/O, so the
    // timer thread may take it.
    base::ContextCallback woken = ctx.OnEnd([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::optional<bool> allow;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !answers_.empty() || closed_ || ctx.Done(); });
      if (!answers_.empty()) {
        allow = answers_.front();
        answers_.pop_front();
      }
    }
    // A callback that has started holds only `this`, which outlives it.
    woken.Detach();
    return allow;
  }
  // The next other command, or nullopt once close came.
  std::optional<std::string> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !other_.empty(); });
    if (!other_.empty()) {
      std::string line = std::move(other_.front());
      other_.pop_front();
      return line;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> answers_;
  std::deque<std::string> other_;
  bool closed_ = false;
};

// The prompts, shown with what the companion computed or checked, answered
// by the next "allow" or "deny".
cspsessionhosts::LocalJoinConsent ConfirmJoin(std::shared_ptr<Commands> commands);
cspsessionhosts::LocalLoginConsent ConfirmLogin(std::shared_ptr<Commands> commands);

}  // namespace qsdriver
