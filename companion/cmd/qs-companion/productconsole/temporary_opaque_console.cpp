#include "companion/cmd/qs-companion/productconsole/temporary_opaque_console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "companion/cmd/qs-companion/commandbase/interrupt_context.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_guide.h"
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_session.h"
#include "companion/internal/platform/fd.h"

#ifndef QS_DEFAULT_TEMPORARY_RELAY
#define QS_DEFAULT_TEMPORARY_RELAY "relay.qs-companion.invalid:443"
#endif

namespace productconsole {
namespace {

using namespace std::chrono_literals;

std::string trimmedLower(std::string_view s) {
  std::string out(commandbase::TrimSpace(s));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The console reader task: reads lines one after the other into a one-line
// slot; ends after the first failed read or when woken. It polls the input
// with a wake-up descriptor, so ending the loop never waits for a line.
class consoleLines {
 public:
  consoleLines(commandbase::LineReader& reader)
      : reader_(reader), wake_(::eventfd(0, EFD_CLOEXEC)) {
    task_ = std::thread([this] { run(); });
  }
  ~consoleLines() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    const std::uint64_t one = 1;
    if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
    task_.join();
  }
  // The next line when one arrives within `wait`.
  std::optional<base::Result<std::string>> Next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return slot_.has_value(); });
    if (!slot_) return std::nullopt;
    auto line = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return line;
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !slot_.has_value(); });
        if (stop_) return;
      }
      if (!reader_.Buffered()) {
        pollfd fds[2] = {{reader_.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int rc = ::poll(fds, wake_.valid() ? 2 : 1, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc > 0 && fds[1].revents != 0) return;
      }
      base::Result<std::string> line = reader_.ReadLine();
      const bool failed = !line.has_value();
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        slot_.emplace(std::move(line));
      }
      cv_.notify_all();
      if (failed) return;
    }
  }

  commandbase::LineReader& reader_;
  platform::Fd wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<std::string>> slot_;
  bool stop_ = false;
  std::thread task_;
};

void writeGuide(std::ostream& out, const base::SecretBytes& guide) {
  out.write(reinterpret_cast<const char*>(guide.data()),
            static_cast<std::streamsize>(guide.size()));
  out << "\n" << std::flush;
}

base::Error commandLoop(commandbase::LineReader& reader, std::ostream& out,
                        temporaryOPAQUESession& session, const base::Context& signal) {
  consoleLines lines(reader);
  for (;;) {
    if (session.Ended()) return ErrTemporaryTargetStopped;
    if (signal.Done()) return {};
    auto next = lines.Next(100ms);
    if (!next) continue;
    if (!*next) return next->error();
    const std::string command = trimmedLower(**next);
    if (command == "c") {
      auto view = session.View();
      if (view.CopyText.empty()) return ErrTemporaryGuideGone;
      writeGuide(out, view.CopyText);
    } else if (command == "v") {
      session.WithDirectAccess([&](const temporaryOPAQUEMaterial& m, bool available) {
        if (!available) {
          out << "Direct Companion access is no longer available.\n" << std::flush;
          return;
        }
        out << "Companion ID: " << m.computerID << "\nTemporary password: ";
        out.write(reinterpret_cast<const char*>(m.password.data()),
                  static_cast<std::streamsize>(m.password.size()));
        out << "\nRelay: " << m.relayAddress << "\nExpires: " << rfc3339UTCSeconds(m.expiresAt)
            << "\n"
            << std::flush;
      });
    } else if (command == "q") {
      return {};
    }
  }
}

}  // namespace

std::string_view defaultTemporaryRelay() { return QS_DEFAULT_TEMPORARY_RELAY; }

base::Result<temporaryOPAQUEConsoleRequest> readTemporaryOPAQUEConsoleRequest(
    commandbase::LineReader& reader, std::ostream& out) {
  out << "Independent temporary OPAQUE maintenance\n"
      << "A  Automatic (authenticated LAN, then Relay before the first effect)\n"
      << "L  LAN only\n"
      << "R  Relay only\n"
      << "Q  Stop Companion\n"
      << "> " << std::flush;
  auto choice = reader.ReadLine();
  if (!choice) return base::Fail(choice.error());
  const std::string c = trimmedLower(*choice);
  temporaryOPAQUEConsoleRequest request;
  if (c == "q") return request;
  if (c == "a") {
    request.routeMode = "auto";
  } else if (c == "l") {
    request.routeMode = "lan";
  } else if (c == "r") {
    request.routeMode = "relay";
  } else {
    return base::Fail(ErrTemporaryRouteSelection);
  }
  out << "Relay host:port [" << defaultTemporaryRelay() << "]: " << std::flush;
  auto relay = reader.ReadLine();
  if (!relay) return base::Fail(relay.error());
  request.relayAddress = std::string(commandbase::TrimSpace(*relay));
  if (request.relayAddress.empty()) request.relayAddress = std::string(defaultTemporaryRelay());
  if (request.routeMode != "relay") {
    out << "Numeric LAN address advertised to QS Link: " << std::flush;
    auto lan = reader.ReadLine();
    if (!lan) return base::Fail(lan.error());
    request.lanAddress = std::string(commandbase::TrimSpace(*lan));
  }
  if (base::Error err = validateTemporaryOPAQUEStart(request.routeMode, request.relayAddress,
                                                     request.lanAddress)) {
    return base::Fail(err);
  }
  request.goAhead = true;
  return request;
}

base::Error runTemporaryOPAQUEConsole(commandbase::LineReader& reader, std::ostream& out,
                                      const commandbase::runningCompanion& running,
                                      std::string_view manifestPath) {
  auto request = readTemporaryOPAQUEConsoleRequest(reader, out);
  if (!request) return request.error();
  if (!request->goAhead) return {};
  auto interrupt = commandbase::interruptContext::New(base::Context::Background());
  if (!interrupt) return interrupt.error();
  return runTemporaryOPAQUEConsoleSession(reader, out, running, manifestPath, (*interrupt)->ctx(),
                                          *request);
}

base::Error runTemporaryOPAQUEConsoleSession(commandbase::LineReader& reader, std::ostream& out,
                                             const commandbase::runningCompanion& running,
                                             std::string_view manifestPath,
                                             const base::Context& signal,
                                             const temporaryOPAQUEConsoleRequest& request) {
  auto started = startTemporaryOPAQUESession(&running, manifestPath, request.routeMode,
                                             request.relayAddress, request.lanAddress);
  if (!started) return started.error();
  std::shared_ptr<temporaryOPAQUESession> session = std::move(*started);
  struct closer {
    temporaryOPAQUESession& s;
    ~closer() { s.Close(); }
  } closeOnEveryWayOut{*session};

  // The guide wait: 30 s on the shared timer service, a look every 100 ms.
  auto [guideWait, endGuideWait] = base::WithTimeout(signal, 30s, base::SystemContinuousClock());
  struct ender {
    base::CancelFunc& f;
    ~ender() { f(); }
  } endGuideWaitOnEveryWayOut{endGuideWait};
  for (;;) {
    auto view = session->View();
    if (!view.CopyText.empty()) break;
    if (!view.Error.empty() || session->Ended()) return ErrTemporaryGuideMissing;
    if (signal.Done()) return {};
    if (guideWait.Done()) return ErrTemporaryGuideTimeout;
    (void)guideWait.WaitFor(100ms);
  }
  auto view = session->View();
  out << "\nCopy this complete one-session guide to the agent:\n\n";
  writeGuide(out, view.CopyText);
  out << "Temporary maintenance remains active. V shows direct access; C reprints the guide; Q "
         "stops Companion.\n"
      << std::flush;
  return commandLoop(reader, out, *session, signal);
}

}  // namespace productconsole
