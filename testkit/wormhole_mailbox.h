// The Magic Wormhole rendezvous mailbox (Debian's
// python3-magic-wormhole-mailbox-server, run by twist3) on a private loopback
// port, with its databases in a temporary directory, ready to accept when
// Start returns. Stopped by its process id when the object goes, and by the
// kernel when the thread that started it ends (a test binary killed outright).
// Its log (a few lines for every connection) is read all along: a full pipe
// would stop the whole server in its next write.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/output_drain.h"
#include "testkit/peer_process.h"

namespace testkit {

class WormholeMailbox {
 public:
  // Starts the server; `signalError`, when given, makes its welcome carry
  // that error for every client. False when it did not come up.
  bool Start(const std::string& signalError = "") {
    char dirTemplate[] = "/tmp/qs-mailbox-XXXXXX";
    if (!::mkdtemp(dirTemplate)) return false;
    dir_ = dirTemplate;
    port_ = FreeLoopbackPort();
    // setpriv gives the server a death signal before it becomes twist3, so a
    // test binary killed outright takes it along.
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--pdeathsig",
                                     "KILL",
                                     "/usr/bin/twist3",
                                     "wormhole-mailbox",
                                     "--port=tcp:" + std::to_string(port_) + ":interface=127.0.0.1",
                                     "--channel-db=" + dir_ + "/channel.sqlite",
                                     "--usage-db=" + dir_ + "/usage.sqlite"};
    if (!signalError.empty()) argv.push_back("--signal-error=" + signalError);
    process_ = std::make_unique<PeerProcess>(argv);
    if (process_->pid() == 0) return false;
    log_ = std::make_unique<OutputDrain>(process_->TakeOutput());
    // Logged once the listening socket is bound: connections queue from then on.
    return log_->WaitFor("Site starting on " + std::to_string(port_), std::chrono::seconds(30))
        .has_value();
  }

  void Stop() {
    if (process_) process_->Stop();
  }

  ~WormholeMailbox() {
    Stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // The results the server recorded for its closed mailboxes ("happy",
  // "scary", "lonely", "errory", ...), in order, read from its usage database
  // with python3's sqlite3; waits up to 30 s for at least `atLeast` of them.
  std::vector<std::string> MailboxResults(std::size_t atLeast = 1) const {
    std::vector<std::string> out;
    const std::string script =
        "import sqlite3,sys\n"
        "c=sqlite3.connect(sys.argv[1])\n"
        "[print(r[0]) for r in c.execute('SELECT result FROM mailboxes')]\n";
    for (int i = 0; i < 300; ++i) {
      PeerProcess q({"/usr/bin/python3", "-c", script, dir_ + "/usage.sqlite"});
      q.Wait(std::chrono::seconds(10));
      out.clear();
      std::string text = q.output();
      for (std::size_t at = 0; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1))
        if (at > 0) out.push_back(text.substr(0, at));
      if (out.size() >= atLeast) return out;
      // The server writes the row when the mailbox's last side has closed.
      ::poll(nullptr, 0, 100);
    }
    return out;
  }

  // What the clients hold on the server now, read from its own databases:
  // nameplates that some side still claims, mailbox sides opened and not
  // closed, and how many binds (client connections) it has seen in all.
  struct Standing {
    int nameplates = -1;
    int openSides = -1;
    int binds = -1;
    friend bool operator==(const Standing&, const Standing&) = default;
    friend std::ostream& operator<<(std::ostream& o, const Standing& s) {
      return o << s.nameplates << " nameplates claimed, " << s.openSides << " sides open, "
               << s.binds << " binds";
    }
  };
  Standing Holdings() const {
    const std::string script =
        "import sqlite3,sys\n"
        "c=sqlite3.connect(sys.argv[1])\n"
        "print(c.execute('SELECT COUNT(DISTINCT nameplates_id) FROM nameplate_sides"
        " WHERE claimed').fetchone()[0])\n"
        "print(c.execute('SELECT COUNT(*) FROM mailbox_sides WHERE opened').fetchone()[0])\n"
        "u=sqlite3.connect(sys.argv[2])\n"
        "print(u.execute('SELECT COUNT(*) FROM client_versions').fetchone()[0])\n";
    PeerProcess q(
        {"/usr/bin/python3", "-c", script, dir_ + "/channel.sqlite", dir_ + "/usage.sqlite"});
    Standing s;
    if (q.Wait(std::chrono::seconds(30)) != 0) return s;
    std::istringstream in(q.output());
    in >> s.nameplates >> s.openSides >> s.binds;
    return s;
  }

  int port() const { return port_; }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // The server's log so far.
  std::string output() const { return log_ ? log_->Text() : std::string(); }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<PeerProcess> process_;
  std::unique_ptr<OutputDrain> log_;
};

}  // namespace testkit
