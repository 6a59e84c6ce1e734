// The system's curl as a pinned-key HTTPS client (tests only): started with
// posix_spawn and an argv array, never a shell, with the options a published
// recipe gives it: -k (the certificate is self-signed; the pin is the check),
// --pinnedpubkey, --connect-to (the TLS name stays while the connection goes
// elsewhere) and HTTP/1.1.
//
//   testkit::PinnedCurl curl{pin, host + ":" + port + ":127.0.0.1:" + port};
//   auto r = curl.Request({"-H", "@bearer.txt", "https://" + host + ":" + port + "/v1/discovery"});
//   EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << r.body;
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testkit/peer_process.h"

namespace testkit {

inline constexpr const char* kCurlProgram = "/usr/bin/curl";

struct CurlReply {
  int exit = -1;       // curl's exit status; -1 when it did not end by itself
  std::string status;  // the status line, without its line end
  std::string head;    // status line and fields, each ending in CR LF
  std::string body;    // the body; all of the output when no head was found
};

struct PinnedCurl {
  std::string pin;        // "sha256//..."
  std::string connectTo;  // "H:P:A:Q"

  // Runs curl with the recipe's options and `args` after them; its exit
  // status, and its output (standard output and error) in `body`.
  CurlReply Run(const std::vector<std::string>& args) const {
    PeerProcess curl(Argv(args));
    CurlReply r;
    r.exit = curl.Wait(std::chrono::seconds(30));
    r.body = curl.output();
    return r;
  }

  // The same curl left running: a client that hangs up (Stop) at the moment
  // the test chooses, once it has seen the request arrive, not after a time
  // of curl's own that a busy machine may spend before the request is sent.
  std::unique_ptr<PeerProcess> Start(const std::vector<std::string>& args) const {
    return std::make_unique<PeerProcess>(Argv(args));
  }

  // The same with the reply's head included (-i), split from the body.
  CurlReply Request(const std::vector<std::string>& args) const {
    std::vector<std::string> withHead{"-i"};
    withHead.insert(withHead.end(), args.begin(), args.end());
    CurlReply r = Run(withHead);
    const std::string out = std::move(r.body);
    const std::size_t line = out.find("\r\n"), end = out.find("\r\n\r\n");
    if (line == std::string::npos || end == std::string::npos) {
      r.body = out;
      return r;
    }
    r.status = out.substr(0, line);
    r.head = out.substr(0, end + 2);
    r.body = out.substr(end + 4);
    return r;
  }

 private:
  std::vector<std::string> Argv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{
        kCurlProgram,     "-sS", "-k",           "--http1.1", "--max-time", "20",
        "--pinnedpubkey", pin,   "--connect-to", connectTo};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

}  // namespace testkit
