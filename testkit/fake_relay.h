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
// The carrier is plain TCP, TLS with a leaf of the test CA, or TLS and the
// server side of a WebSocket that upgrades only at "/relay/" when the client
// offers "qs-stream-v1" and sends binary messages of the sizes a test picks.
//
// Every session keeps a byte log of what it received and sent during the
// exchange (the stream's bytes, below TLS and WebSocket framing). One fault
// per relay makes it misbehave at one step.
//
// Reuses our CBOR, ticket and crypto code; it is a peer for our client, not a
// second implementation of the client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "testkit/fake_relay_carrier.h"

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
  kTextMessage,           // WebSocket: after a good completion, a text message
  kOversizeMessage,       // WebSocket: after a good completion, a 65537-byte message
};

// The fault's lower-case name ("hang_up_after_prelude", ...; "none"), and back.
std::optional<FakeRelayFault> FakeRelayFaultFromName(std::string_view name);

enum class FakeRelayCarrier {
  kTCP,
  kTLS,        // TLS with the given leaf
  kWebSocket,  // TLS, then the server side of a WebSocket
};

struct FakeRelayOptions {
  FakeRelayCarrier carrier = FakeRelayCarrier::kTCP;
  // The port Start listens on; 0: a free one.
  std::uint16_t port = 0;
  std::string certificatePEM;  // the leaf (a test CA's) for kTLS and kWebSocket
  std::string keyPEM;
  fake_relay::WebSocketSettings webSocket;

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
  // Called on the session's task once a relay protocol 2 prelude (with its
  // proof and ticket, or its post-join registration) or a relay protocol 1
  // registration line has been read, before any fault or answer: the client
  // is then inside its exchange.
  std::function<void()> afterPrelude;
  // Pair registered connections by route; otherwise queue them for NextPeer
  // (plain TCP only). With echo, every registered connection gets its own
  // bytes back.
  bool pairRoutes = false;
  bool echo = false;
  // When one side of a pair ends, close the other's WebSocket with status
  // 1000 before shutting both (as a relay that ends the pairing); otherwise
  // both connections are just shut.
  bool closeNormally = false;

  // Relay protocol 1 instead of 2: the one registration line, "QS-RELAY/1
  // frame <role> <route>[ <locator>]" (frames: paired by route and locator,
  // or queued for NextPeer) or "QS-RELAY/1 raw endpoint <route>" (waits for a
  // client on RawClientAddr(), which is spliced to it). The reply is
  // rp1Reply ("OK\n", an "ERR ..." line, or an unbound product
  // acknowledgement line), followed in the same write by afterCompletion.
  // kSilence: no reply; the session ends ("silent") when the client closes.
  bool rp1 = false;
  std::string rp1Reply = "OK\n";
  // Relay protocol 1 "frame" registrations beside the protocol 2 ones on the
  // same port, told apart by their first line and answered as above: one
  // relay for a product attempt and the bootstraps it serves through it.
  bool rp1Too = false;

  // Post-join mode: the prelude "QS-RELAY/2 post-join <role> <route>\n", the
  // registration's 4-byte length and its CBOR (decoded exactly and
  // validated; with verifyTicket its ticket checked under ticketKeyID and
  // ticketPublicKey), the post-join possession check (requesterKey, else the
  // proof's requester key), then "WAITING\n" (product mode: "WAITING
  // <release> <signature>\n" bound to the post-join completion identity) and
  // the waiting observation built from the ticket: its route, role,
  // capability and companion binding digest, EffectGeneration its
  // Generation, waiting since now, ending at postJoinRouteExpiresAtMS (0: an
  // endpoint's route ends with the capability its proof carries). The
  // endpoint then waits for its agent: a "controller" registration on the
  // same route (answered "OK\n", its endpoint its OK line, then both are
  // joined), or PairWaiting. kCompletion sends faultBytes in place of the
  // WAITING line.
  bool postJoin = false;
  // Serve post-join registrations beside the rendezvous ones, told apart by
  // their prelude line: one relay for a whole product attempt.
  bool postJoinToo = false;
  std::uint64_t postJoinRouteExpiresAtMS = 0;
  std::uint64_t postJoinEffectGeneration = 0;  // 0: the ticket's Generation
  std::uint64_t postJoinWaitingAtMS = 0;       // 0: the system clock's now
  // Sent in place of the length-prefixed observation (length included).
  std::optional<base::Bytes> postJoinObservationFrame;
  // Called on the endpoint's relay task right after its observation has
  // been written, before that task ends: a test holds it there to act while
  // the relay has just answered the endpoint.
  std::function<void()> postJoinAfterObservation;
};

struct FakeRelaySession {
  base::Bytes received;  // the exchange's bytes from the client
  base::Bytes sent;      // the exchange's bytes to the client
  std::string role;      // relay protocol 1: "endpoint", "controller" or "raw"
  base::Bytes route;
  std::string locator;      // relay protocol 1, as sent
  base::Bytes observation;  // post-join: the waiting observation sent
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

  // Relay protocol 1: the client-facing port of raw endpoints. Each client
  // that connects is spliced to the longest-waiting raw registration (it
  // waits up to 10 s for one).
  cspcarrier::NetAddress RawClientAddr() const { return rawAddr_; }
  // Raw registrations currently waiting for a client.
  std::size_t RawWaiting();
  // Waits until a raw registration waits for a client; false after `timeout`.
  bool AwaitRawWaiting(base::Duration timeout);
  // Closes every raw registration that is still waiting for a client.
  void DropRawWaiting();

  // Post-join: the agent has arrived for the longest-waiting endpoint. Sends
  // it "OK\n" (product mode: the bound "OK <release> <signature>\n") or
  // `line` when given, then `after`, and returns the relay side of its
  // connection for the test to go on with (plain TCP; null over TLS, whose
  // session the relay keeps). An error when none waits within `timeout`.
  base::Result<std::unique_ptr<cspcarrier::Conn>> PairWaiting(
      base::Duration timeout, base::ByteView after = {},
      std::optional<base::Bytes> line = std::nullopt);
  // Post-join endpoints currently waiting.
  std::size_t PostJoinWaiting();

  // How many connections the relay had accepted before a probe of its own
  // (earlier probes included), which it dials now and closes unserved: as
  // the listen queue keeps its order, every dial that has returned before
  // the call is counted. SIZE_MAX when the probe fails.
  std::size_t DialledBefore();

  // While refusing, the relay stands for one that is down: it closes every
  // new connection before reading anything and logs it as a refused
  // session ("refusing"), so a test can count the attempts it saw.
  void SetRefusing(bool refusing) { refusing_.store(refusing); }

  // The fault (and its bytes) of the sessions accepted from now on; sessions
  // under way keep the one they started with.
  void SetFault(FakeRelayFault fault, base::Bytes faultBytes = {});

  // Relay protocol 1 registrations (rp1 and rp1Too) are numbered from 1 in
  // the order their line is read. A held one waits after its line, before
  // any fault or answer, until it is released or the relay stops: a test
  // acts at a known step of the client that registers (on a product
  // attempt's relay, the bootstraps it serves are the protocol 1 ones).
  void HoldRP1(std::size_t number);
  // Waits until registration `number` is held; false after `timeout` or
  // once the relay stops.
  bool AwaitRP1Held(std::size_t number, base::Duration timeout);
  void ReleaseRP1(std::size_t number);
  // How many relay protocol 1 registration lines the relay has read.
  std::size_t RP1Registrations();

  // Closes the listener and every connection the relay still holds.
  void Stop();

 private:
  struct Pending {
    std::shared_ptr<fake_relay::Carrier> carrier;
    std::string role;
    base::Bytes route;
    std::string locator;
  };
  explicit FakeRelay(FakeRelayOptions options) : options_(std::move(options)) {}
  // The next accepted socket (TCP_NODELAY set), or -1 once Stop wakes us.
  int acceptNext(int listenFd);
  void acceptLoop();
  void serveLoop();
  void serve(int fd);
  void finish(FakeRelaySession session);
  void registered(int fd, std::unique_ptr<fake_relay::Carrier> carrier,
                  const FakeRelaySession& session);
  // Makes the socket's close a reset (RST); its owner closes it.
  void reset(int fd);
  // Closes a socket of openFds_ and forgets it; nothing for one that Stop
  // closed or a test was handed.
  void closeSocket(int fd);
  // The carrier for a session's socket, which closes it with the carrier.
  std::unique_ptr<fake_relay::Carrier> owning(std::unique_ptr<fake_relay::Carrier> carrier);
  // A copy of the options for one session, taken under mu_ (SetFault).
  FakeRelayOptions sessionOptions();
  // `log` and `line` hold the registration line when serve already read it
  // (rp1Too); an empty `line` is read here.
  void serveRP1(int fd, std::unique_ptr<fake_relay::Carrier> carrier, const FakeRelayOptions& o,
                FakeRelaySession log = {}, std::string line = {});
  void rawAcceptLoop();
  // `log` and `line` hold the prelude line when serve already read it
  // (postJoinToo); an empty `line` is read here.
  void servePostJoin(int fd, std::unique_ptr<fake_relay::Carrier> carrier,
                     const FakeRelayOptions& o, FakeRelaySession log = {}, std::string line = {});
  void joinController(int fd, std::unique_ptr<fake_relay::Carrier> carrier, FakeRelaySession log);
  struct WaitingEndpoint {
    int fd = -1;
    std::shared_ptr<fake_relay::Carrier> carrier;
    base::Bytes completion;  // the post-join completion identity
    base::Bytes route;
    // Held by the endpoint's task until its observation is written.
    std::shared_ptr<std::mutex> writeMu;
  };
  std::deque<WaitingEndpoint> postJoinWaiting_;
  std::vector<std::shared_ptr<fake_relay::Carrier>> retired_;

  FakeRelayOptions options_;
  std::atomic<bool> refusing_{false};
  std::shared_ptr<const ServerTLSContext> tls_;  // kTLS and kWebSocket
  int listenFd_ = -1;
  int wakeFd_ = -1;
  cspcarrier::NetAddress addr_;
  std::thread acceptor_;
  int rawListenFd_ = -1;
  cspcarrier::NetAddress rawAddr_;
  std::thread rawAcceptor_;
  std::deque<std::shared_ptr<fake_relay::Carrier>> rawWaiting_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::deque<int> toServe_;      // connections waiting for a worker
  std::size_t freeWorkers_ = 0;  // workers waiting for one, or starting
  std::condition_variable acceptedCv_;
  // Every accepted socket not yet closed or handed to the test; under fdMu_,
  // which may be taken while mu_ is held (never the other way), so a carrier
  // let go under mu_ can close its socket.
  std::mutex fdMu_;
  std::vector<int> openFds_;
  std::vector<FakeRelaySession> sessions_;
  std::size_t accepted_ = 0;
  std::vector<std::uint16_t> probes_;                          // local ports of probes under way
  std::vector<std::pair<std::uint16_t, std::size_t>> probed_;  // port, accepted before it
  std::deque<int> peers_;
  std::vector<Pending> waiting_;
  std::size_t rp1Read_ = 0;
  std::set<std::size_t> rp1Holds_, rp1Held_, rp1Released_;
};

}  // namespace testkit
