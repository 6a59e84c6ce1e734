// qs-fake-relay: the test relay (testkit/fake_relay.h) as a program: one relay
// on loopback that serves rendezvous registrations (paired by route),
// post-join endpoints and relay protocol 1 bootstrap registrations (paired by
// route and locator) on the same port, as a product attempt's relay does.
//
//   qs-fake-relay (--websocket CERT.pem KEY.pem | --tcp)
//                 [--verify-ticket AUDIENCE KEY-ID-HEX PUBLIC-KEY-HEX]
//                 [--bound-release RELEASE-TEXT SIGNING-KEY-HEX]
//                 [--fault NAME] [--port N]
//
// --websocket serves TLS with the leaf CERT.pem and its key, then the server
// side of a WebSocket upgrading at "/relay/"; --tcp serves plain TCP.
// --verify-ticket checks every ticket under the registry key; without it the
// tickets pass unchecked. --bound-release answers in product mode, signing
// with the 64-byte key; its protocol 1 registrations are then answered with
// the plain acknowledgement line of that release ("OK RELEASE-TEXT"), else
// "OK". --port listens on port N when it is free, else on a free port (a
// relay started again where the last one served).
//
// Prints one "name value" line each, "ready" last:
//   address, host, port          where it listens
// Then reads standard input, one change a line, each answered "ok" once in
// force (for connections accepted later) or "error <why>":
//   fault NAME [BYTES-HEX]       the relay fault (fake_relay.h), "none" clears
//   refusing on|off              stands for a relay that is down, or not
//   sessions N                   "sessions ROLE:OUTCOME ...": once N sessions
//                                have ended their exchange (a minute at most),
//                                each one's role and "registered" or why the
//                                relay gave up (spaces as "_")
//   hold-rp1 N                   relay protocol 1 registration number N
//                                (from 1, in the order their lines are read;
//                                the bootstraps a product attempt serves)
//                                waits after its line until released
//   await-rp1 N                  "held N" once registration N waits (a
//                                minute at most), else "error not held"
//   release-rp1 N                lets registration N go on
//   rp1-count                    "rp1-count N": the registrations read so far
// Serves until its standard input ends or it gets SIGINT or SIGTERM. Exit
// status 0 after a clean stop, 2 for a bad argument, 1 when it cannot start.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/encoding.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "testkit/fake_relay.h"
#include "testkit/program_changes.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qs-fake-relay (--websocket CERT.pem KEY.pem | --tcp)"
               " [--verify-ticket AUDIENCE KEY-ID-HEX PUBLIC-KEY-HEX]"
               " [--bound-release RELEASE-TEXT SIGNING-KEY-HEX] [--fault NAME] [--port N]\n");
  return 2;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<base::Bytes> Hex(std::string_view text) {
  auto bytes = base::FromHex(text);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// One change line's answer.
std::string Apply(testkit::FakeRelay& relay, const std::string& line) {
  std::istringstream words(line);
  std::string verb, value, extra;
  words >> verb >> value >> extra;
  if (verb == "fault") {
    auto fault = testkit::FakeRelayFaultFromName(value);
    if (!fault) return "error unknown fault";
    auto bytes = Hex(extra);
    if (!bytes) return "error fault bytes";
    relay.SetFault(*fault, std::move(*bytes));
    return "ok";
  }
  if (verb == "refusing" && (value == "on" || value == "off")) {
    relay.SetRefusing(value == "on");
    return "ok";
  }
  if (verb == "sessions") {
    std::string out = "sessions";
    for (const auto& session : relay.WaitSessions(
             std::size_t(std::strtoull(value.c_str(), nullptr, 10)), std::chrono::minutes(1))) {
      std::string outcome = session.registered ? "registered" : session.refusal;
      std::replace(outcome.begin(), outcome.end(), ' ', '_');
      out += " " + (session.role.empty() ? std::string("-") : session.role) + ":" + outcome;
    }
    return out;
  }
  if (verb == "hold-rp1" || verb == "await-rp1" || verb == "release-rp1") {
    const std::size_t number = std::size_t(std::strtoull(value.c_str(), nullptr, 10));
    if (number == 0 || value.find_first_not_of("0123456789") != std::string::npos)
      return "error registration number";
    if (verb == "hold-rp1") {
      relay.HoldRP1(number);
      return "ok";
    }
    if (verb == "release-rp1") {
      relay.ReleaseRP1(number);
      return "ok";
    }
    return relay.AwaitRP1Held(number, std::chrono::minutes(1)) ? "held " + value : "error not held";
  }
  if (verb == "rp1-count") return "rp1-count " + std::to_string(relay.RP1Registrations());
  return "error unknown change";
}

}  // namespace

int main(int argc, char** argv) {
  testkit::FakeRelayOptions options;
  options.pairRoutes = true;
  options.postJoinToo = true;
  options.rp1Too = true;
  bool carrierChosen = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--websocket" && i + 2 < argc) {
      auto cert = ReadFile(argv[++i]), key = ReadFile(argv[++i]);
      if (!cert || !key) {
        std::fprintf(stderr, "qs-fake-relay: cannot read the --websocket files\n");
        return 1;
      }
      options.carrier = testkit::FakeRelayCarrier::kWebSocket;
      options.certificatePEM = *cert;
      options.keyPEM = *key;
      carrierChosen = true;
    } else if (arg == "--tcp") {
      options.carrier = testkit::FakeRelayCarrier::kTCP;
      carrierChosen = true;
    } else if (arg == "--verify-ticket" && i + 3 < argc) {
      options.verifyTicket = true;
      options.ticketAudience = argv[++i];
      auto keyID = Hex(argv[++i]), publicKey = Hex(argv[++i]);
      if (!keyID || !publicKey) return Usage();
      options.ticketKeyID = std::move(*keyID);
      options.ticketPublicKey = std::move(*publicKey);
    } else if (arg == "--bound-release" && i + 2 < argc) {
      options.boundReleaseText = argv[++i];
      auto key = Hex(argv[++i]);
      if (!key || key->size() != 64) return Usage();
      options.boundSigningKey = std::move(*key);
      options.rp1Reply = "OK " + options.boundReleaseText + "\n";
    } else if (arg == "--fault" && i + 1 < argc) {
      auto fault = testkit::FakeRelayFaultFromName(argv[++i]);
      if (!fault) return Usage();
      options.fault = *fault;
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string text = argv[++i];
      if (text.empty() || text.size() > 5 ||
          text.find_first_not_of("0123456789") != std::string::npos || std::stoul(text) > 65535)
        return Usage();
      options.port = std::uint16_t(std::stoul(text));
    } else {
      return Usage();
    }
  }
  if (!carrierChosen) return Usage();

  // The signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto relay = testkit::FakeRelay::Start(options);
  if (!relay && options.port != 0) {
    // The port is taken: any free one.
    options.port = 0;
    relay = testkit::FakeRelay::Start(std::move(options));
  }
  if (!relay) {
    std::fprintf(stderr, "qs-fake-relay: %s\n", relay.error().Message().c_str());
    return 1;
  }
  auto address = (*relay)->Addr();
  std::printf("address %s\n", address.ToString().c_str());
  std::printf("host %s\n", cspconnectioninfo::FormatIPAddress(address.ip).c_str());
  std::printf("port %u\n", unsigned(address.port));
  std::printf("ready\n");
  std::fflush(stdout);

  testkit::ServeChangesUntilStopped(
      stopSignals, [r = relay->get()](const std::string& line) { return Apply(*r, line); });
  (*relay)->Stop();
  return 0;
}
