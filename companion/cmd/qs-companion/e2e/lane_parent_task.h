// The Mobile product lane's parent on a task of its own, for the roads that
// run a Mobile product host in a child process: it checks every request
// record, answers polls with queued commands and keeps every line, so a test
// waits for the request it expects (bounded by kLaneBound).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/classic_json.h"
#include "testkit/mobile_lane_parent.h"

namespace qscompanion::e2e {

inline constexpr std::chrono::seconds kLaneBound{60};

// The lane's parent on a task of its own: it reads every request line, checks
// its record, answers polls with the next queued command (or "{}"), answers
// the other operations through `answer` and keeps every line, so the test
// waits for the request it expects.
class Parent {
 public:
  using Request = testkit::MobileLaneParent::Request;

  // The answer to a request that is no poll: the whole response line, or
  // empty for a plain success with "{}".
  using Answer = std::function<std::string(testkit::MobileLaneParent&, const Request&)>;

  Parent(std::string session, std::string epoch) : lane_(std::move(session), std::move(epoch)) {}
  // The parent of a lane that is one connected socket (taken).
  Parent(std::string session, std::string epoch, int socket)
      : lane_(std::move(session), std::move(epoch), socket) {}
  ~Parent() { Join(); }

  testkit::MobileLaneParent& Lane() { return lane_; }

  void Start(Answer answer) {
    answer_ = std::move(answer);
    thread_ = std::thread([this] { Serve(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Sends `command` with the answer to the next poll.
  void Queue(std::string command) {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(command));
  }
  // Answers the next poll that carries no command with the local control
  // word `word` ("toggle", "status", "resume").
  void QueueLocalAction(std::string word) {
    std::lock_guard lock(mu_);
    localActions_.push_back(std::move(word));
  }
  // Answers the next poll with the owner-closed pair.
  void CloseOwner() {
    std::lock_guard lock(mu_);
    closeOwner_ = true;
  }

  // The first request from index `from` on for which `match` holds, within
  // the bound; its index in *at.
  std::optional<Request> WaitFor(const std::function<bool(const Request&)>& match,
                                 std::size_t from = 0, std::size_t* at = nullptr) {
    std::unique_lock lock(mu_);
    std::optional<Request> found;
    cv_.wait_for(lock, kLaneBound, [&] {
      for (std::size_t i = from; i < requests_.size(); ++i) {
        if (match(requests_[i])) {
          found = requests_[i];
          if (at) *at = i;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::optional<Request> WaitForOperation(std::string_view operation, std::size_t from = 0,
                                          std::size_t* at = nullptr) {
    return WaitFor([&](const Request& r) { return r.Operation() == operation; }, from, at);
  }
  // Whether the companion's output ended, within the bound.
  bool WaitForEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLaneBound, [&] { return ended_; });
  }

  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  std::vector<std::string> Faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }

 private:
  void Fault(std::string text) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(text));
  }

  // The record checks of one request line: the lane's constants, numbering,
  // the acknowledgement of the command answered last and the local view.
  void Check(const Request& r, std::uint64_t number, const std::string& lastCommand,
             bool viewSeen) {
    const std::string where = fmt::format("line {}: {}", number, r.line);
    if (r.Number("version") != 1) Fault("version, " + where);
    if (r.Text("type") != "mobile_product_lane_v1") Fault("type, " + where);
    if (r.Text("session_id") != lane_.SessionID()) Fault("session, " + where);
    if (r.Text("control_epoch") != lane_.Epoch()) Fault("epoch, " + where);
    if (r.ID() != fmt::format("target:{}", number)) Fault("request id, " + where);
    if (r.Number("sequence") != double(number)) Fault("sequence, " + where);
    if (r.Text("ack_command_id") != lastCommand) Fault("acknowledgement, " + where);
    const base::ClassicObject* view = r.Object("local_view");
    if (view == nullptr) {
      if (viewSeen) Fault("local view missing, " + where);
      return;
    }
    for (std::string_view member :
         {"version", "type", "session_id", "control_epoch", "sequence", "admission_generation",
          "show_sequence", "active", "parked", "ended", "seen", "action_id", "action_result"}) {
      if (view->Find(member) == nullptr)
        Fault(fmt::format("local view without {}, {}", member, where));
    }
    const base::ClassicValue* type = view->Find("type");
    if (!type || type->StringOr() != "mobile_local_view_v1") Fault("local view type, " + where);
    const base::ClassicValue* session = view->Find("session_id");
    if (!session || session->StringOr() != lane_.SessionID()) Fault("local view session, " + where);
  }

  void Serve() {
    std::uint64_t number = 0;
    std::string lastCommand;
    bool viewSeen = false;
    for (;;) {
      std::optional<Request> r = lane_.Next();
      if (!r) break;
      ++number;
      Check(*r, number, lastCommand, viewSeen);
      viewSeen = viewSeen || r->Has("local_view");
      std::string response;
      if (r->Operation() == "poll") {
        std::string command, localAction;
        bool closeOwner = false;
        {
          std::lock_guard lock(mu_);
          if (!commands_.empty()) {
            command = std::move(commands_.front());
            commands_.pop_front();
          } else if (!localActions_.empty()) {
            localAction = std::move(localActions_.front());
            localActions_.pop_front();
          } else if (closeOwner_) {
            closeOwner = true;
            closeOwner_ = false;
          }
        }
        if (closeOwner) {
          response = lane_.OwnerClosed(r->ID());
        } else if (!localAction.empty()) {
          response = lane_.Ok(r->ID(), R"({"local_action":")" + localAction + R"("})");
        } else {
          response = lane_.Ok(r->ID(), "{}", command);
        }
      } else {
        response = answer_ ? answer_(lane_, *r) : std::string();
        if (response.empty()) response = lane_.Ok(r->ID(), "{}");
      }
      // The command this response carries is the one the next line
      // acknowledges.
      if (auto object = base::ReadClassicObject(response)) {
        if (const base::ClassicValue* c = object->Find("command"); c && c->AsObject()) {
          if (const base::ClassicValue* id = c->AsObject()->Find("command_id"))
            lastCommand = id->StringOr();
        }
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*r);
      }
      cv_.notify_all();
      lane_.Send(response);
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  testkit::MobileLaneParent lane_;
  Answer answer_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::deque<std::string> commands_;
  std::deque<std::string> localActions_;
  std::vector<std::string> faults_;
  bool closeOwner_ = false;
  bool ended_ = false;
};

// The local view's active connections of `r`, -1 without a view.
inline double ActiveConnections(const testkit::MobileLaneParent::Request& r) {
  const base::ClassicObject* view = r.Object("local_view");
  const base::ClassicValue* active = view ? view->Find("active") : nullptr;
  return active ? active->NumberOr(-1) : -1;
}
inline bool OwnerCounted(const testkit::MobileLaneParent::Request& r) {
  return ActiveConnections(r) >= 1;
}

}  // namespace qscompanion::e2e
