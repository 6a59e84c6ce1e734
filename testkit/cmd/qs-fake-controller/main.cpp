// qs-fake-controller: a controller of the test build, for a person who tries
// the companion by hand (scripts/run.sh) from a second terminal. It joins the
// companion over its direct LAN listener with the ID and LAN password the
// companion's M key shows, enrols, logs in, makes one call and ends its
// session.
//
//   qs-fake-controller lan HOST:PORT COMPANION-ID LAN-PASSWORD
//
// Its identity is the trust factory's (keys anyone can recreate from their
// names, accepted only by test builds), with a fresh key on every run, so
// every run is a new agent that the companion's person is asked about.
// Prints one line per step on standard output, the Join's security code
// among them (the companion's question shows the same code), and
// "qs-fake-controller: STEP: ERROR" on standard error when a step fails.
// Exit status 0 when the call was answered, 1 when a step failed, 2 for bad
// arguments. Never installed.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/linkapi/call.h"
#include "testkit/companion_call_requests.h"
#include "testkit/lan_controller.h"
#include "testkit/trust_factory.h"

namespace {

using namespace std::chrono_literals;

// How long the bootstrap and each call may take; how long one connection may
// carry its steps in all (the Join waits while the person decides).
constexpr auto kStepBound = 2min;
constexpr auto kConnectionBound = 15min;

int Usage() {
  std::fprintf(stderr, "usage: qs-fake-controller lan HOST:PORT COMPANION-ID LAN-PASSWORD\n");
  return 2;
}

int Failed(std::string_view step, const base::Error& err) {
  std::cerr << "qs-fake-controller: " << step << ": " << err.Message() << std::endl;
  return 1;
}

void Say(std::string_view line) { std::cout << line << std::endl; }

bool ParseAddress(std::string_view text, cspcarrier::NetAddress& out) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto ip = cspconnectioninfo::ParseIPAddress(host);
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!ip || ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535)
    return false;
  out = {*ip, std::uint16_t(value)};
  return true;
}

bool AllDigits(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "lan") return Usage();
  cspcarrier::NetAddress address;
  const std::string computerID = argv[3];
  const std::string password = argv[4];
  if (!ParseAddress(argv[2], address) || !AllDigits(computerID, 9) || password.empty())
    return Usage();

  // A failed dial keeps its error for the one line that reports the step.
  base::Error dialFailure;
  auto dial = [&]() -> std::unique_ptr<cspcarrier::Conn> {
    base::CancelableContext call =
        base::WithTimeout(base::Context::Background(), kStepBound, base::SystemContinuousClock());
    auto conn = cspcarrier::DialTCP(call.ctx, address);
    call.cancel();
    if (!conn) {
      dialFailure = conn.error();
      return nullptr;
    }
    if (base::Error err =
            (*conn)->SetDeadline(base::SystemContinuousClock().Now() + kConnectionBound)) {
      dialFailure = err;
      return nullptr;
    }
    return std::move(*conn);
  };

  testkit::TrustFactory trust;
  testkit::LANController c;
  const base::Bytes fresh = base::SystemRandom().Draw(8);
  const std::string keyName = "controller-" + base::ToHex(fresh);
  std::uint64_t account = 0;
  for (std::uint8_t b : fresh) account = (account << 8) | b;
  account = 900000000 + account % 99999999;
  testkit::NameLANController(trust, c, keyName, account, "Service laptop",
                             testkit::LANControllerNowMS());

  Say("Connecting to " + address.ToString() + " for Companion " + computerID + ".");
  auto grant = cspsessionhosts::maintenanceGrantDigest();
  if (!grant) return Failed("grant", grant.error());
  std::unique_ptr<cspcarrier::Conn> stream;
  {
    base::CancelableContext call =
        base::WithTimeout(base::Context::Background(), kStepBound, base::SystemContinuousClock());
    std::unique_ptr<cspcarrier::Conn> conn = dial();
    if (conn == nullptr) return Failed("connect", dialFailure);
    base::Error err =
        testkit::BootstrapLANController(call.ctx, trust, c, std::move(conn), computerID, password,
                                        base::ByteView(grant->data(), grant->size()), stream);
    call.cancel();
    if (err) return Failed("bootstrap", err);
  }
  Say("Bootstrap done: the LAN password was accepted. Asking to join as \"Service laptop\".");
  base::Error joined =
      testkit::JoinAndEnrolLANController(trust, c, *stream, [](const std::string& sas) {
        Say("Security code: " + sas);
        Say("Waiting for the person at the Companion to answer.");
      });
  if (!joined) joined = testkit::AwaitJoinEnd(*stream);
  (void)stream->Close();
  if (joined) return Failed("join", joined);
  Say("Joined: the person allowed it; enrolled.");

  auto app = testkit::LoginLANController(trust, c, dial);
  if (!app) return dialFailure ? Failed("connect", dialFailure) : Failed("login", app.error());
  Say("Logged in.");
  auto answer = testkit::SystemInfoCall(**app, "system-info-1");
  if (!answer) return Failed("companion_system_info", answer.error());
  auto result = linkapi::ReadResult(base::AsString(answer->Payload));
  if (!result) return Failed("companion_system_info", result.error());
  if (result->State != "completed") {
    return Failed("companion_system_info",
                  base::Error::New("answered with state " + result->State));
  }
  Say("companion_system_info answered: " + result->State + ".");
  auto ended = testkit::SessionEndCall(**app, "session-end-1");
  if (!ended) return Failed("session_end", ended.error());
  (*app)->Close();
  Say("Session ended.");
  return 0;
}
