#include "companion/cmd/qs-companion/productconsole/temporary_opaque_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_guide.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/json_writer.h"
#include "companion/internal/platform/child_process.h"
#include "companion/internal/platform/fd.h"

extern char** environ;

namespace productconsole {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

void removeTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// One status line of the target; every member a string, unknown ones ignored.
struct temporaryOPAQUEEvent {
  std::string State, EndpointType, RouteMode, LANRelay, LANDiscovery, Code, Message, LastErrorCode,
      LastErrorMessage;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&temporaryOPAQUEEvent::State>("state"),
        cspwire::JSONMember<&temporaryOPAQUEEvent::EndpointType>("endpoint_type"),
        cspwire::JSONMember<&temporaryOPAQUEEvent::RouteMode>("route_mode"),
        cspwire::JSONMember<&temporaryOPAQUEEvent::LANRelay>("lan_relay"),
        cspwire::JSONMember<&temporaryOPAQUEEvent::LANDiscovery>("lan_discovery"),
        cspwire::JSONMember<&temporaryOPAQUEEvent::Code>("code"),
        cspwire::JSONMember<&temporaryOPAQUEEvent::Message>("message"),
        cspwire::JSONMember<&temporaryOPAQUEEvent::LastErrorCode>("last_error_code"),
        cspwire::JSONMember<&temporaryOPAQUEEvent::LastErrorMessage>("last_error_message"));
  }
};

constexpr std::string_view kEventMembers[] = {"state",     "endpoint_type",   "route_mode",
                                              "lan_relay", "lan_discovery",   "code",
                                              "message",   "last_error_code", "last_error_message"};

// Decodes a line as an event: the known members, each required to be a string.
std::optional<temporaryOPAQUEEvent> decodeEvent(std::string_view line) {
  std::map<std::string, cspwire::JSONRaw> members;
  if (cspwire::DecodeJSONObject(line, kTemporaryLineLimit, members)) return std::nullopt;
  std::string known = "{";
  for (const auto& [name, raw] : members) {
    if (std::find(std::begin(kEventMembers), std::end(kEventMembers), name) ==
        std::end(kEventMembers))
      continue;
    if (raw.Text.empty() || raw.Text.front() != '"') return std::nullopt;
    if (known.size() > 1) known += ',';
    cspwire::AppendJSONString(known, name);
    known += ':';
    known += raw.Text;
  }
  known += '}';
  temporaryOPAQUEEvent event;
  if (cspwire::DecodeJSONObject(known, kTemporaryLineLimit + 64, event)) return std::nullopt;
  return event;
}

}  // namespace

// ---- The session ------------------------------------------------------------

temporaryOPAQUESession::~temporaryOPAQUESession() {
  killOnEnd_.Detach();
  cancel_();
}

temporaryOPAQUEView temporaryOPAQUESession::View(const temporaryOPAQUESession* session) {
  if (session == nullptr) {
    temporaryOPAQUEView v;
    v.Enabled = true;
    return v;
  }
  return session->View();
}

temporaryOPAQUEView temporaryOPAQUESession::View() const {
  std::lock_guard lock(mu_);
  temporaryOPAQUEView v;
  v.Enabled = true;
  v.Active = true;
  v.Status = status_;
  v.Error = err_;
  v.CopyText = copyText_.Clone();
  v.RouteMode = material_.routeMode;
  v.ExpiresAt = rfc3339UTCSeconds(material_.expiresAt);
  return v;
}

void temporaryOPAQUESession::WithDirectAccess(
    const std::function<void(const temporaryOPAQUEMaterial&, bool)>& fn) const {
  std::lock_guard lock(mu_);
  fn(material_, !material_.password.empty() && !copyText_.empty());
}

void temporaryOPAQUESession::Close() {
  std::call_once(closeOnce_, [this] {
    {
      // A session that has ended already keeps its last status and error.
      std::lock_guard lock(mu_);
      closing_ = true;
      if (!ended_) {
        status_ = kTemporaryStoppedLocally;
        err_.clear();
      }
    }
    cancel_();  // its end kills the target's group
    (void)done_.Wait(base::Context::Background());
  });
}

void temporaryOPAQUESession::publishGuide(std::string_view lanRelay,
                                          std::string_view lanDiscovery) {
  temporaryOPAQUEGuideInput in;
  in.routeMode = material_.routeMode;
  in.relayAddress = material_.relayAddress;
  in.computerID = material_.computerID;
  in.endpointID = material_.endpointID;
  in.sessionID = material_.sessionID;
  in.routeHandle = material_.routeHandle;
  in.expiresAt = material_.expiresAt;
  in.password = material_.password.view();
  in.lanAuthentication = material_.lanAuthentication.view();
  auto guide = temporaryOPAQUEFreshAgentGuide(lanRelay, lanDiscovery, in);
  std::lock_guard lock(mu_);
  if (closing_) return;  // the guide wipes itself
  if (!guide) {
    status_ = kTemporaryUnavailable;
    err_ = guide.error().Message();
    return;
  }
  copyText_ = std::move(*guide);  // the earlier guide wipes as it goes
  status_ = kTemporaryWaiting;
  err_.clear();
}

void temporaryOPAQUESession::handleLine(std::string_view line) {
  auto event = decodeEvent(line);
  if (!event || event->EndpointType != "companion") return;
  const std::string& state = event->State;
  if (state == "connected") {
    std::lock_guard lock(mu_);
    if (closing_) return;
    status_ = kTemporaryActive;
    err_.clear();
  } else if (state == "lan_ready") {
    publishGuide(event->LANRelay, event->LANDiscovery);
  } else if (state == "waiting_for_controller") {
    if (material_.routeMode == "relay") publishGuide("", "");
    std::lock_guard lock(mu_);
    if (closing_) return;
    status_ = kTemporaryWaiting;
    err_.clear();
  } else if (state == "partner_rejected") {
    std::lock_guard lock(mu_);
    if (closing_) return;
    status_ = kTemporaryRejected;
    err_ = event->Message + " (" + event->Code + ")";
  } else if (state == "waiting_to_reregister") {
    std::lock_guard lock(mu_);
    if (closing_) return;
    status_ = kTemporaryReregistering;
    err_ = event->LastErrorCode + ": " + event->LastErrorMessage;
  }
}

void temporaryOPAQUESession::monitor(std::shared_ptr<temporaryOPAQUESession> self, int statusFd) {
  platform::Fd fd(statusFd);
  std::string line;
  std::size_t total = 0;
  char buffer[4096];
  bool reading = true;
  while (reading) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t take = static_cast<std::size_t>(n);
    if (total + take > kTemporaryStatusLimit) {
      take = kTemporaryStatusLimit - total;
      reading = false;
    }
    total += take;
    for (std::size_t i = 0; i < take; ++i) {
      if (buffer[i] == '\n') {
        self->handleLine(line);
        line.clear();
      } else if (line.size() == kTemporaryLineLimit) {
        reading = false;  // an over-long line: nothing more is read
        break;
      } else {
        line.push_back(buffer[i]);
      }
    }
  }
  // The pipe stays open until the target exits: one that is no longer read
  // runs on until it exits, is closed or reaches the absolute end.
  auto exit = self->child_->Reap();
  (void)fd.Close();
  self->finish(!exit || !exit->AsError().ok());
}

void temporaryOPAQUESession::finish(bool targetFailed) {
  std::string root;
  {
    std::lock_guard lock(mu_);
    if (status_ != kTemporaryStoppedLocally && status_ != kTemporaryRejected) {
      if (targetFailed) {
        status_ = kTemporaryStopped;
        err_ = kTemporaryTargetGone;
      } else {
        status_ = kTemporaryEnded;
      }
    }
    ended_ = true;
    copyText_.Clear();
    material_.password.Clear();
    material_.lanAuthentication.Clear();
    root = material_.runRoot;
  }
  removeTree(root);
  killOnEnd_.Detach();
  cancel_();
  done_.Notify();
}

base::Result<std::shared_ptr<temporaryOPAQUESession>> startTemporaryOPAQUESessionForRoot(
    std::string_view runDirectory, std::string_view computerID, std::string_view manifestPath,
    std::string_view routeMode, std::string_view relayAddress, std::string_view lanAddress) {
  const std::string_view digest = commandbase::buildIdentity().artifactSet;
  if (runDirectory.empty() || computerID.empty() || manifestPath.empty() ||
      !nativepackage::validProductSHA256(digest)) {
    return base::Fail(ErrTemporaryRuntimeUnavailable);
  }
  const std::string mode = lower(commandbase::TrimSpace(routeMode));
  const std::string relay(commandbase::TrimSpace(relayAddress));
  const std::string lan(commandbase::TrimSpace(lanAddress));
  if (base::Error err = validateTemporaryOPAQUEStart(mode, relay, lan)) return base::Fail(err);
  auto runtime = nativepackage::verifyProductNativePackage(manifestPath, digest);
  if (!runtime) return base::Fail(runtime.error());
  auto material =
      prepareTemporaryOPAQUEMaterial(runDirectory, computerID, base::SystemWallClock().Now(),
                                     &base::SystemRandom(), *runtime, mode, relay, lan);
  if (!material) return base::Fail(material.error());

  std::shared_ptr<temporaryOPAQUESession> s(new temporaryOPAQUESession());
  s->material_ = std::move(*material);
  s->status_ = kTemporaryStarting;
  // Independent of the caller: only Close or the absolute end stops the target.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), 4h, base::SystemContinuousClock());
  s->cancel_ = cancel;
  const temporaryOPAQUEMaterial& m = s->material_;
  auto abandon = [&](base::Error err) -> base::Result<std::shared_ptr<temporaryOPAQUESession>> {
    s->cancel_();
    removeTree(m.runRoot);
    return base::Fail(std::move(err));
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return abandon(ErrTemporaryStatusChannel);
  platform::Fd readEnd(fds[0]);
  platform::Fd writeEnd(fds[1]);

  platform::ChildSpec spec;
  spec.argv = {m.e2eeBinary,      "target",       "--relay-tcp",        m.relayAddress,
               "--route-handle",  m.routeHandle,  "--session-file",     m.sessionFile,
               "--password-file", m.passwordFile, "--python",           m.python,
               "--core",          m.core,         "--companion-key-id", m.endpointID,
               "--computer-id",   m.computerID,   "--route-mode",       m.routeMode};
  if (m.routeMode != "relay") {
    spec.argv.insert(spec.argv.end(),
                     {"--lan-listen", "0.0.0.0:0", "--lan-public-host", m.lanPublicHost,
                      "--lan-discovery-listen", "0.0.0.0:0", "--lan-auth-file", m.lanAuthFile});
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) spec.environment.emplace_back(*e);
  spec.in = platform::ChildStream::kDevNull;
  spec.out = platform::ChildStream::kGiven;
  spec.outFd = writeEnd.get();
  spec.err = platform::ChildStream::kDevNull;
  auto child = platform::StartChild(spec);
  (void)writeEnd.Close();
  if (!child) return abandon(ErrTemporaryTarget);
  s->child_ = std::shared_ptr<platform::Child>(std::move(*child));
  s->killOnEnd_ = ctx.OnEnd([child = s->child_] { child->KillGroup(); });

  std::thread(&temporaryOPAQUESession::monitor, s, readEnd.Release()).detach();
  return s;
}

}  // namespace productconsole
