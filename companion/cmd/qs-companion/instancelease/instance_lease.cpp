// The lease an owner holds: its loopback server and its release.
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/ct.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease_internal.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/unread_input.h"
#include "companion/internal/platform/lock.h"

namespace instancelease {
namespace {

constexpr std::size_t kRequestLimit = 128;
constexpr auto kRequestTime = std::chrono::seconds(2);

// One request line: what arrived before a line feed, the 128th byte, the
// peer's end or the deadline; one trailing line feed removed.
std::string ReadRequest(cspcarrier::Conn& conn) {
  std::string line;
  char buf[kRequestLimit];
  while (line.size() < kRequestLimit) {
    const std::size_t want = kRequestLimit - line.size();
    base::IOResult r = conn.Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(buf), want));
    const std::string_view got(buf, r.n);
    if (const std::size_t lf = got.find('\n'); lf != std::string_view::npos) {
      line.append(got.substr(0, lf));
      return line;
    }
    line.append(got);
    if (r.err) break;
  }
  return line;
}

void WriteAnswer(cspcarrier::Conn& conn, std::string_view text) {
  (void)base::WriteAll(conn, base::AsBytes(text));
}

bool TokenMatches(std::string_view got, std::string_view token) {
  return got.size() == token.size() &&
         base::crypto::ConstantTimeEqual(base::AsBytes(got), base::AsBytes(token));
}

}  // namespace

void LeaseState::Serve(const std::shared_ptr<LeaseState>& self) {
  for (;;) {
    base::Result<std::unique_ptr<cspcarrier::Conn>> accepted =
        listener->Accept(base::Context::Background());
    if (!accepted) {
      if (done.Notified()) return;
      continue;
    }
    std::shared_ptr<cspcarrier::Conn> conn(std::move(*accepted));
    // The task holds the state: a yield follow-up may end the lease on it.
    base::Error err = readers.Serve(
        base::Context::Background(), [conn] { (void)conn->Close(); },
        [self, conn](base::ConnectionTasks::Place& place) { self->Answer(*conn, place); },
        cspcarrier::UnreadInputProbe(*conn));
    if (!err) continue;
    (void)conn->Close();
    if (base::Is(err, base::ErrConnectionTasksClosed)) return;
  }
}

bool LeaseState::TakeTurn() {
  std::unique_lock lock(turnMu);
  turnCv.wait(lock, [this] { return !answering || done.Notified(); });
  if (done.Notified()) return false;
  answering = true;
  return true;
}

void LeaseState::GiveTurn() {
  {
    std::lock_guard lock(turnMu);
    answering = false;
  }
  turnCv.notify_all();
}

void LeaseState::Answer(cspcarrier::Conn& conn, base::ConnectionTasks::Place& place) {
  (void)conn.SetDeadline(base::SystemContinuousClock().Now() + kRequestTime);
  const std::string request = ReadRequest(conn);
  // A connection closed for a newcomer meanwhile is not answered: its client
  // has seen the close and asks again.
  if (!place.Serving()) return;
  const std::size_t blank = request.find(' ');
  const std::string_view first = std::string_view(request).substr(0, blank);
  if (!TokenMatches(first, token)) return;
  // Requests are answered one after another; only reading them overlaps.
  if (!TakeTurn()) return;
  if (blank == std::string::npos) {
    const bool reopened = reopen && !reopen();
    WriteAnswer(conn, reopened ? "reopened\n" : "activation_failed\n");
  } else if (std::string_view(request).substr(blank + 1) == "yield") {
    ParkedYieldHook hook;
    {
      std::shared_lock lock(hookMu);
      hook = parked;
    }
    ParkedYieldAnswer answer;
    if (hook) answer = hook();
    if (answer.yielded) {
      WriteAnswer(conn, "yielding\n");
      (void)conn.Close();
      // The owner shuts down before any other request is answered; a
      // follow-up that closes the lease wakes and joins the readers waiting
      // for the turn.
      if (answer.followUp) answer.followUp();
    } else {
      WriteAnswer(conn, "active\n");
    }
  }
  GiveTurn();
}

void LeaseState::Close() {
  std::call_once(closeOnce, [this] {
    done.Notify();
    {
      std::lock_guard lock(turnMu);
    }
    turnCv.notify_all();
    listener->Close();
    (void)invalidateCanonicalInstanceRecord(file.get());
    (void)platform::UnlockByte(file.get(), kInstanceLockOffset);
    (void)file.Close();
  });
  // Closes the connections still being read and joins their tasks, but not
  // the calling one (a yield follow-up ending its owner).
  readers.Close();
  // The server task ends once the listener is closed; it is waited for
  // unless this is the server task itself.
  std::thread other;
  {
    std::lock_guard lock(serverMu);
    if (server.joinable()) {
      if (server.get_id() == std::this_thread::get_id()) {
        server.detach();
      } else {
        other = std::move(server);
      }
    }
  }
  if (other.joinable()) other.join();
}

canonicalInstanceLease::canonicalInstanceLease(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

canonicalInstanceLease::~canonicalInstanceLease() { Close(); }

void canonicalInstanceLease::Close() { state_->Close(); }

void canonicalInstanceLease::setParkedYield(ParkedYieldHook hook) {
  std::unique_lock lock(state_->hookMu);
  state_->parked = std::move(hook);
}

const std::string& canonicalInstanceLease::endpoint() const { return state_->endpoint; }
const std::string& canonicalInstanceLease::token() const { return state_->token; }

std::unique_ptr<canonicalInstanceLease> LeaseBuilder::Start(std::shared_ptr<LeaseState> state) {
  // The task holds the state, so it may outlive a lease closed from inside it.
  {
    std::lock_guard lock(state->serverMu);
    state->server = std::thread([state] { state->Serve(state); });
  }
  return std::unique_ptr<canonicalInstanceLease>(new canonicalInstanceLease(std::move(state)));
}

}  // namespace instancelease
