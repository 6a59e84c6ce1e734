// The fake security relay of relay protocol 2, for tests and benchmarks.
//
// It listens on a loopback TCP port and speaks the relay's side of the
// registration exchange byte for byte: it reads the prelude line, proof and
// ticket, optionally verifies the ticket with the test registry key, sends a
// fresh challenge line, verifies the 64-byte possession signature and answers
// "OK\n" or, in product mode, the bound acknowledgement signed with the test
// registry key over a test "qs-relay" release. Registered connections are then
// paired by route (an "endpoint" with a "controller") and their bytes
// forwarded both ways unchanged, or handed to the test (NextPeer) so it can
// play the far side itself.
//
// Every session keeps a byte log of what it received and sent during the
// exchange. One fault per relay makes it misbehave at one step.
//
// Reuses our CBOR, ticket and crypto code; it is a peer for our client, not a
// second implementation of the client.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"

namespace testkit {

enum class FakeRelayFault {
  kNone,
  kChallenge,             // sends faultBytes in place of the challenge line, then ends
  kCompletion,            // sends faultBytes in place of the completion line, then ends
  kDripChallenge,         // sends the challenge one byte every 5 ms
  kSilence,               // reads the prelude, then sends nothing
  kHangUpAfterPrelude,    // closes after reading the prelude
  kHangUpAfterChallenge,  // closes after sending the challenge
  kHangUpAfterSignature,  // closes after reading the signature
  kResetAfterPrelude,     // resets the connection (RST) after the prelude
  kResetAfterSignature,   // resets after reading the signature
  kAfterCompletion,       // after a good completion, sends faultBytes and closes
};

struct FakeRelayOptions {
  // Ticket check: when verifyTicket, the ticket must pass VerifyRelayTicket
  // for ticketAudience under ticketKeyID and ticketPublicKey.
  bool verifyTicket = false;
  std::string ticketAudience;
  base::Bytes ticketKeyID;
  base::Bytes ticketPublicKey;
  // The key that verifies the possession signature; when empty, the
  // requester's key from the proof (verified for ticketAudience).
  base::Bytes requesterKey;
  // Product mode when boundReleaseText is set: the completion line is
  // "OK <release> <signature>\n", signed with boundSigningKey (64 bytes).
  std::string boundReleaseText;
  base::Bytes boundSigningKey;
  // Sent in the same write as a good completion line.
  base::Bytes afterCompletion;
  FakeRelayFault fault = FakeRelayFault::kNone;
  base::Bytes faultBytes;
  // Pair registered connections by route; otherwise queue them for NextPeer.
  bool pairRoutes = false;
};

struct FakeRelaySession {
  base::Bytes received;  // the exchange's bytes from the client
  base::Bytes sent;      // the exchange's bytes to the client
  std::string role;
  base::Bytes route;
  bool registered = false;
  std::string refusal;  // why the relay gave up, empty when registered
};

class FakeRelay {
 public:
  static base::Result<std::unique_ptr<FakeRelay>> Start(FakeRelayOptions options);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  cspcarrier::NetAddress Addr() const { return addr_; }
  std::uint16_t Port() const { return addr_.port; }

  // The relay side of the next registered connection (not paired), or an
  // error after `timeout`.
  base::Result<std::unique_ptr<cspcarrier::Conn>> NextPeer(base::Duration timeout);

  // Waits until `count` sessions have ended their exchange (registered or
  // refused) and returns copies of all sessions so far.
  std::vector<FakeRelaySession> WaitSessions(std::size_t count, base::Duration timeout);

  // Closes the listener and every connection the relay still holds.
  void Stop();

 private:
  struct Pending {
    int fd;
    std::string role;
    base::Bytes route;
  };
  explicit FakeRelay(FakeRelayOptions options) : options_(std::move(options)) {}
  void acceptLoop();
  void serve(int fd);
  void finish(FakeRelaySession session);
  void registered(int fd, const FakeRelaySession& session);
  void reset(int fd);

  FakeRelayOptions options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  cspcarrier::NetAddress addr_;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::vector<FakeRelaySession> sessions_;
  std::deque<int> peers_;
  std::vector<Pending> waiting_;
};

}  // namespace testkit
