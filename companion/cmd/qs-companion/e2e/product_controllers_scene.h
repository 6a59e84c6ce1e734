// The scene of the product controllers' end-to-end roads: the loopback
// companion on a terminal from a package root of its own, the fake relay and
// registry, a wormhole mailbox and the dialog stand-in's log, record and
// announcements, with controllers A and B and the steps the roads take on
// the terminal and as the controllers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/e2e/console_lan_details.h"
#include "companion/cmd/qs-companion/e2e/lan_controller_steps.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_consent_dialog.h"
#include "testkit/peer_process.h"
#include "testkit/terminal_session.h"
#include "testkit/trust_factory.h"
#include "testkit/wormhole_mailbox.h"

namespace cspcarrier {
class Conn;
}
namespace testkit {
class ApplicationController;
}

namespace qscompanion::e2e::product_controllers {

namespace fs = std::filesystem;
using testkit::TerminalSession;

inline constexpr std::string_view kPassphrase = "correct horse battery staple";
inline constexpr std::string_view kReady =
    "Companion ready. V shows ID and short password; M shows strong private details; Q ends "
    "locally.";
inline constexpr std::string_view kEnded = "Telvora Companion ended locally.";
inline constexpr std::chrono::seconds kBound{60};

std::string Lifecycle(int connections);

std::string ReadAll(const fs::path& path);

// The lines the dialog stand-in sends on its announcement socket, taken as
// they come (the socket's backlog is short, and a renderer whose line is not
// taken would wait).
class Announcements {
 public:
  explicit Announcements(std::string path);
  ~Announcements();
  const std::string& Path() const { return socket_.Path(); }

  // Whether a line holding `text` came, within a minute.
  bool WaitFor(std::string_view text);

 private:
  testkit::DialogAnnouncements socket_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// A controller as this test plays it, with the security code of its last
// Join.
struct Controller : qscompanion::e2e::Controller {
  std::string sas;
};

// What M shows for direct LAN, once L enabled it.
// What M shows for the relay.
struct RelayDetails {
  std::string computerID;
  std::string password;
  std::string relay;
};

class ProductControllers : public testing::Test {
 protected:
  void SetUp() override;

  void TearDown() override;

  // Lets the next consent dialog answer.
  void ReleaseDialog();

  std::unique_ptr<TerminalSession> Start();

  // From the passphrase to the ready offer; `beforeReady` runs once the
  // last question was answered.
  static void AnswerStart(TerminalSession& s, bool firstStart,
                          const std::function<void()>& beforeReady = {});

  static void Key(TerminalSession& s, std::string_view key, std::string_view line);

  // V: the short password of the current offer and its wormhole code, once
  // the offer shows them (a fresh offer writes its password and asks the
  // mailbox for a code after "Companion ready."). V is asked until it shows
  // the password (and, with `awaitCode`, the code); each round waits for
  // V's answer.
  static std::pair<std::string, std::string> ShowShort(TerminalSession& s, bool awaitCode);

  // I until it shows `connections`: the count follows each connection's end
  // on the companion's side, which no line announces. Each round waits for
  // I's answer.
  static void AwaitConnections(TerminalSession& s, int connections);

  // M's relay details: "Companion ID", "Temporary password", "Relay",
  // "Expires".
  RelayDetails ShowRelay(TerminalSession& s);

  // The Join with its enrolment over `stream`, the companion's prompts
  // answered on the terminal by `answer` (which sees the output from `mark`).
  // The controller's SAS is kept.
  void JoinAndEnrol(TerminalSession& s, Controller& c, cspcarrier::Conn& stream, std::size_t mark,
                    const std::function<void(TerminalSession&, std::size_t)>& answer);

  // The dialog's requests so far: the "begin" lines of its log.
  long DialogRequests();

  // The package has a dialog renderer, so the dialog decides every Join and
  // Login and the console's own prompts are answered for it: after the
  // dialog's approval no prompt waits on the terminal. The dialog was asked
  // once more, with `c`'s security code when given.
  void ExpectDialogDecided(TerminalSession& s, std::size_t mark, long requestsBefore,
                           std::string_view sas);

  // Controller A over direct LAN: the bootstrap ("lan_join") with the
  // details M showed, the companion's identity from its answer, then the
  // Join and enrolment on the same connection.
  void JoinOverLAN(TerminalSession& s, const ConsoleLANDetails& lan, Controller& c);

  // A Login of `c` over direct LAN on a new connection (frame 0x31 first);
  // with `prompted` the Login prompt is awaited and answered with LOGIN.
  std::unique_ptr<testkit::ApplicationController> LoginOverLAN(TerminalSession& s, int port,
                                                               Controller& c, bool prompted);

  // Controller B through the relay: the relay bootstrap with the details M
  // showed gives the connection information; the Join and enrolment go
  // through the route it names.
  void JoinThroughRelay(TerminalSession& s, const RelayDetails& relay, Controller& c);

  // A change line to the fake registry and its answer.
  std::string RegistryChange(const std::string& line);

  void Quit(TerminalSession& s);

  // What a clean end leaves: no process of the terminal's session (the fake
  // cores and the dialog included), the vault kept, no run directory, the
  // instance lock empty.
  void ExpectCleanEnd(const TerminalSession& s);

  testkit::TrustFactory trust_;
  platform::ScratchDir scratch_;
  testkit::WormholeMailbox mailbox_;
  std::optional<testkit::PeerProcess> relay_, registry_;
  std::string relayPort_, trustFile_;
  int lanPort_ = 0;
  cspconnectioninfo::FixedServiceEndpoint relayEndpoint_;
  fs::path package_, dialogLog_, dialogRecord_, behaviour_;
  Controller a_, b_;
  std::optional<Announcements> announcements_;
  int holdFd_ = -1;
};

}  // namespace qscompanion::e2e::product_controllers
