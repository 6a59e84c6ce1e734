#include "testkit/fake_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspidentity/registry_bodies.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "testkit/fake_relay_carrier.h"
#include "testkit/fake_relay_wire.h"

namespace testkit {
namespace {
using fake_relay::Pump;
using fake_relay::Wire;

constexpr std::string_view kPrefix = "QS-RELAY/2 frame ";
constexpr std::string_view kPostJoinPrefix = "QS-RELAY/2 post-join ";
constexpr std::string_view kRP1Prefix = "QS-RELAY/1 frame ";
constexpr std::string_view kPossessionLabel{"QS Relay channel possession v2\0", 31};
constexpr std::string_view kCompletionLabel{"QS Relay possession completion v2\0", 34};

}  // namespace

// Carries bytes between two registered carriers (or back to one) until
// either side ends; one task for both directions.
void fake_relay::Pump(fake_relay::Carrier& a, fake_relay::Carrier& b, bool closeNormally) {
  for (fake_relay::Carrier* c : {&a, &b}) {
    int flags = ::fcntl(c->Fd(), F_GETFL);
    ::fcntl(c->Fd(), F_SETFL, flags | O_NONBLOCK);
  }
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    pollfd p[2] = {{a.Fd(), POLLIN, 0}, {b.Fd(), POLLIN, 0}};
    if (!a.HasBuffered() && !b.HasBuffered() && ::poll(p, &a == &b ? 1 : 2, 1000) < 0 &&
        errno != EINTR)
      return;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      for (;;) {
        long n = from->Read(buf.data(), buf.size());
        if (n == fake_relay::kWouldBlock) break;
        if (n <= 0 || !to->Write(base::ByteView(buf.data(), std::size_t(n)))) {
          if (n == 0 && closeNormally && to != from) {
            const std::uint8_t normal[] = {0x03, 0xE8};
            (void)fake_relay::WebSocketMessage(*to, 8, base::ByteView(normal, 2));
          }
          ::shutdown(a.Fd(), SHUT_RDWR);
          ::shutdown(b.Fd(), SHUT_RDWR);
          return;
        }
      }
      if (&a == &b) break;
    }
  }
}

base::Result<std::unique_ptr<FakeRelay>> FakeRelay::Start(FakeRelayOptions options) {
  // OpenSSL's socket writes are plain write(2): a client that hangs up
  // mid-record must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<FakeRelay> relay(new FakeRelay(std::move(options)));
  std::uint16_t port = relay->options_.port;
  int fd = ListenLoopback(false, port);
  if (fd < 0) return base::Fail("fake relay: listen");
  relay->listenFd_ = fd;
  relay->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  relay->addr_ = cspcarrier::LoopbackAddress();
  relay->addr_.port = port;
  // One TLS context for every connection; null fails each handshake.
  if (relay->options_.carrier != FakeRelayCarrier::kTCP)
    relay->tls_ = ServerTLSContext::Make(relay->options_.certificatePEM, relay->options_.keyPEM);
  if (relay->options_.rp1) {
    std::uint16_t rawPort = 0;
    relay->rawListenFd_ = ListenLoopback(false, rawPort);
    if (relay->rawListenFd_ < 0) return base::Fail("fake relay: listen");
    relay->rawAddr_ = cspcarrier::LoopbackAddress();
    relay->rawAddr_.port = rawPort;
    relay->rawAcceptor_ = std::thread([r = relay.get()] { r->rawAcceptLoop(); });
  }
  relay->acceptor_ = std::thread([r = relay.get()] { r->acceptLoop(); });
  return relay;
}

FakeRelay::~FakeRelay() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (rawListenFd_ >= 0) ::close(rawListenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void FakeRelay::reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void FakeRelay::closeSocket(int fd) {
  std::lock_guard f(fdMu_);
  auto it = std::find(openFds_.begin(), openFds_.end(), fd);
  if (it == openFds_.end()) return;
  openFds_.erase(it);
  ::close(fd);
}

std::unique_ptr<fake_relay::Carrier> FakeRelay::owning(
    std::unique_ptr<fake_relay::Carrier> carrier) {
  return std::make_unique<fake_relay::OwnedCarrier>(std::move(carrier),
                                                    [this](int fd) { closeSocket(fd); });
}

void FakeRelay::Stop() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    std::lock_guard f(fdMu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptedCv_.notify_all();
  std::uint64_t v = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &v, sizeof v);
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  if (rawAcceptor_.joinable()) rawAcceptor_.join();
  for (;;) {
    std::vector<std::thread> workers;
    {
      std::lock_guard g(mu_);
      std::lock_guard f(fdMu_);
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    if (workers.empty()) break;
    for (auto& t : workers) t.join();
  }
  std::lock_guard g(mu_);
  {
    std::lock_guard f(fdMu_);
    for (int fd : openFds_) ::close(fd);
    openFds_.clear();
  }
  toServe_.clear();
  peers_.clear();
  waiting_.clear();
  postJoinWaiting_.clear();
  retired_.clear();
  rawWaiting_.clear();
}

int FakeRelay::acceptNext(int listenFd) {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return -1;
    if (p[1].revents) return -1;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
}

void FakeRelay::acceptLoop() {
  for (;;) {
    int fd = acceptNext(listenFd_);
    if (fd < 0) return;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    std::lock_guard g(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    std::size_t before = accepted_++;
    auto probe = std::find(probes_.begin(), probes_.end(), ntohs(peer.sin_port));
    if (peer.sin_family == AF_INET && probe != probes_.end()) {
      probed_.emplace_back(*probe, before);
      probes_.erase(probe);
      ::close(fd);
      cv_.notify_all();
      continue;
    }
    {
      std::lock_guard f(fdMu_);
      openFds_.push_back(fd);
    }
    toServe_.push_back(fd);
    if (freeWorkers_ < toServe_.size()) {
      ++freeWorkers_;
      workers_.emplace_back([this] { serveLoop(); });
    }
    acceptedCv_.notify_one();
  }
}

// Workers are reused: a new thread for each connection would put its start,
// slow on a loaded machine, before every connection's first answer.
void FakeRelay::serveLoop() {
  std::unique_lock g(mu_);
  for (;;) {
    acceptedCv_.wait(g, [this] { return stopping_ || !toServe_.empty(); });
    --freeWorkers_;
    if (stopping_) return;
    int fd = toServe_.front();
    toServe_.pop_front();
    g.unlock();
    serve(fd);
    g.lock();
    ++freeWorkers_;
  }
}

void FakeRelay::finish(FakeRelaySession session) {
  std::lock_guard g(mu_);
  sessions_.push_back(std::move(session));
  cv_.notify_all();
}

std::optional<FakeRelayFault> FakeRelayFaultFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, FakeRelayFault> kNames[] = {
      {"none", FakeRelayFault::kNone},
      {"challenge", FakeRelayFault::kChallenge},
      {"completion", FakeRelayFault::kCompletion},
      {"drip_challenge", FakeRelayFault::kDripChallenge},
      {"silence", FakeRelayFault::kSilence},
      {"hang_up_after_prelude", FakeRelayFault::kHangUpAfterPrelude},
      {"hang_up_after_challenge", FakeRelayFault::kHangUpAfterChallenge},
      {"hang_up_after_signature", FakeRelayFault::kHangUpAfterSignature},
      {"reset_after_prelude", FakeRelayFault::kResetAfterPrelude},
      {"reset_after_signature", FakeRelayFault::kResetAfterSignature},
      {"after_completion", FakeRelayFault::kAfterCompletion},
      {"text_message", FakeRelayFault::kTextMessage},
      {"oversize_message", FakeRelayFault::kOversizeMessage},
  };
  for (const auto& [n, f] : kNames)
    if (n == name) return f;
  return std::nullopt;
}

FakeRelayOptions FakeRelay::sessionOptions() {
  std::lock_guard g(mu_);
  return options_;
}

void FakeRelay::SetFault(FakeRelayFault fault, base::Bytes faultBytes) {
  std::lock_guard g(mu_);
  options_.fault = fault;
  options_.faultBytes = std::move(faultBytes);
}

void FakeRelay::serve(int fd) {
  FakeRelaySession log;
  const FakeRelayOptions o = sessionOptions();
  auto refuse = [&](std::string why) {
    log.refusal = std::move(why);
    finish(log);
  };
  if (refusing_.load()) {
    reset(fd);
    closeSocket(fd);
    return refuse("refusing");
  }
  // From here the carrier owns the socket: it closes when the session's
  // last holder lets go of it.
  std::unique_ptr<fake_relay::Carrier> carrier;
  if (o.carrier == FakeRelayCarrier::kTCP) {
    carrier = owning(fake_relay::SocketCarrier(fd));
  } else {
    carrier = fake_relay::TLSCarrier(fd, tls_);
    if (!carrier) {
      closeSocket(fd);
      return refuse("TLS handshake");
    }
    carrier = owning(std::move(carrier));
  }
  if (o.carrier == FakeRelayCarrier::kWebSocket) {
    carrier = fake_relay::WebSocketCarrier(std::move(carrier), o.webSocket);
    if (!carrier) return refuse("WebSocket upgrade");
  }
  if (o.rp1) return serveRP1(fd, std::move(carrier), o);
  if (o.postJoin) return servePostJoin(fd, std::move(carrier), o);
  Wire wire{*carrier, log};

  std::string line;
  if (!wire.readLine(line, o.rp1Too ? 1024 : 256))
    return refuse("prelude line: " + base::ToHex(base::AsBytes(line)));
  if (o.rp1Too && line.starts_with(kRP1Prefix))
    return serveRP1(fd, std::move(carrier), o, std::move(log), std::move(line));
  if (o.postJoinToo && line.starts_with(kPostJoinPrefix))
    return servePostJoin(fd, std::move(carrier), o, std::move(log), std::move(line));
  if (!line.starts_with(kPrefix))
    return refuse("prelude line: " + base::ToHex(base::AsBytes(line)));
  std::string_view rest = std::string_view(line).substr(kPrefix.size());
  rest.remove_suffix(1);
  std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return refuse("prelude role");
  log.role = std::string(rest.substr(0, space));
  auto route = base::DecodeBase64urlStrict(rest.substr(space + 1), 32);
  if (!route || route->size() != 32) return refuse("prelude route");
  log.route = *route;
  std::uint32_t proofLength = 0, ticketLength = 0;
  if (!wire.readLength(proofLength) || proofLength > 65536) return refuse("proof length");
  base::Bytes proof(proofLength);
  if (!wire.readExact(proof) || !wire.readLength(ticketLength) || ticketLength > 65536)
    return refuse("ticket length");
  base::Bytes ticket(ticketLength);
  if (!wire.readExact(ticket)) return refuse("ticket");
  base::crypto::Digest32 preludeDigest = base::crypto::Sha256(log.received);
  if (o.afterPrelude) o.afterPrelude();

  switch (o.fault) {
    case FakeRelayFault::kSilence: {
      std::uint8_t b;
      while (wire.readExact(base::MutableByteView(&b, 1))) {
      }
      return refuse("silent");
    }
    case FakeRelayFault::kHangUpAfterPrelude:
      ::shutdown(fd, SHUT_RDWR);
      return refuse("hang-up");
    case FakeRelayFault::kResetAfterPrelude:
      reset(fd);
      return refuse("reset");
    default:
      break;
  }
  if (o.verifyTicket &&
      !cspregistryv2::VerifyRelayTicket(ticket, o.ticketAudience, o.ticketKeyID, o.ticketPublicKey))
    return refuse("ticket rejected");

  base::Bytes challenge = base::SystemRandom().Draw(32);
  std::string challengeLine = "CHALLENGE " + base::EncodeBase64url(challenge) + "\n";
  if (o.fault == FakeRelayFault::kChallenge) {
    wire.write(o.faultBytes);
    ::shutdown(fd, SHUT_WR);  // the line ends the stream
    std::uint8_t b;
    while (wire.readExact(base::MutableByteView(&b, 1))) {
    }
    return refuse("challenge fault");
  }
  if (o.fault == FakeRelayFault::kDripChallenge) {
    for (char c : challengeLine) {
      if (!wire.write(base::AsBytes(std::string_view(&c, 1)))) return refuse("drip");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else if (!wire.write(base::AsBytes(challengeLine))) {
    return refuse("challenge write");
  }
  if (o.fault == FakeRelayFault::kHangUpAfterChallenge) {
    ::shutdown(fd, SHUT_RDWR);
    return refuse("hang-up");
  }

  std::uint8_t signature[64];
  if (!wire.readExact(signature)) return refuse("signature");
  if (o.fault == FakeRelayFault::kHangUpAfterSignature) {
    ::shutdown(fd, SHUT_RDWR);
    return refuse("hang-up");
  }
  if (o.fault == FakeRelayFault::kResetAfterSignature) {
    reset(fd);
    return refuse("reset");
  }
  base::Bytes requesterKey = o.requesterKey;
  if (requesterKey.empty()) {
    auto verified = cspregistryv2::VerifyRendezvousProof(proof, o.ticketAudience);
    if (!verified) return refuse("proof rejected");
    requesterKey = verified->Requester.IdentityKey.mutable_bytes();
  }
  base::Bytes input = base::Concat({base::AsBytes(kPossessionLabel), preludeDigest, challenge});
  if (!base::crypto::Ed25519Verify(requesterKey, input, signature))
    return refuse("possession signature");

  base::Bytes completion;
  if (o.fault == FakeRelayFault::kCompletion) {
    completion = o.faultBytes;
  } else if (o.boundReleaseText.empty()) {
    completion = base::ToBytes("OK\n");
  } else {
    base::crypto::Digest32 identity = base::crypto::Sha256(
        {base::AsBytes(kCompletionLabel), preludeDigest, challenge, base::crypto::Sha256(ticket)});
    auto binding = cspproductadmission::relayAcknowledgementBinding(o.boundReleaseText, identity);
    if (!binding) return refuse("binding");
    auto sig = base::crypto::Ed25519Sign(
        o.boundSigningKey,
        base::Concat({base::AsBytes(cspidentity::kRelayProductAcknowledgementLabel), *binding}));
    if (!sig) return refuse("bound signature");
    completion =
        base::ToBytes("OK " + o.boundReleaseText + " " + base::EncodeBase64url(*sig) + "\n");
  }
  if (o.fault != FakeRelayFault::kCompletion)
    completion.insert(completion.end(), o.afterCompletion.begin(), o.afterCompletion.end());
  if (!wire.write(completion)) return refuse("completion write");
  if (o.fault == FakeRelayFault::kCompletion) {
    ::shutdown(fd, SHUT_WR);
    std::uint8_t b;
    while (wire.readExact(base::MutableByteView(&b, 1))) {
    }
    return refuse("completion fault");
  }
  if (o.fault == FakeRelayFault::kAfterCompletion) {
    wire.write(o.faultBytes);
    ::shutdown(fd, SHUT_RDWR);
    return refuse("after completion");
  }
  if (o.fault == FakeRelayFault::kTextMessage || o.fault == FakeRelayFault::kOversizeMessage) {
    bool text = o.fault == FakeRelayFault::kTextMessage;
    fake_relay::WebSocketMessage(*carrier, text ? 1 : 2,
                                 base::Bytes(text ? 4 : 65537, text ? 'a' : 0));
    std::uint8_t b;
    while (wire.readExact(base::MutableByteView(&b, 1))) {
    }
    return refuse("message fault");
  }
  log.registered = true;
  finish(log);
  registered(fd, std::move(carrier), log);
}

void FakeRelay::registered(int fd, std::unique_ptr<fake_relay::Carrier> carrier,
                           const FakeRelaySession& session) {
  std::shared_ptr<fake_relay::Carrier> partner;
  {
    std::lock_guard g(mu_);
    if (stopping_) return;
    if (options_.echo) {
      // below, outside the lock
    } else if (session.role == "raw") {
      rawWaiting_.push_back(std::shared_ptr<fake_relay::Carrier>(std::move(carrier)));
      cv_.notify_all();
      return;
    } else if (!options_.pairRoutes) {
      // NextPeer hands the socket to the test.
      if (auto* owned = dynamic_cast<fake_relay::OwnedCarrier*>(carrier.get())) owned->HandOver();
      peers_.push_back(fd);
      cv_.notify_all();
      return;
    } else {
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Pending& p) {
        return p.route == session.route && p.locator == session.locator && p.role != session.role;
      });
      if (it == waiting_.end()) {
        waiting_.push_back({std::shared_ptr<fake_relay::Carrier>(std::move(carrier)), session.role,
                            session.route, session.locator});
        return;
      }
      partner = it->carrier;
      waiting_.erase(it);
    }
  }
  if (!partner) return Pump(*carrier, *carrier);
  Pump(*carrier, *partner, options_.closeNormally);
}

void FakeRelay::serveRP1(int fd, std::unique_ptr<fake_relay::Carrier> carrier,
                         const FakeRelayOptions& o, FakeRelaySession log, std::string line) {
  Wire wire{*carrier, log};
  auto refuse = [&](std::string why) {
    log.refusal = std::move(why);
    finish(log);
  };
  if (line.empty() && !wire.readLine(line, 1024)) return refuse("registration line");
  std::string_view rest(line);
  rest.remove_suffix(1);
  constexpr std::string_view kFrame = "QS-RELAY/1 frame ", kRaw = "QS-RELAY/1 raw endpoint ";
  if (rest.starts_with(kRaw)) {
    log.role = "raw";
    log.route = base::ToBytes(rest.substr(kRaw.size()));
  } else if (rest.starts_with(kFrame)) {
    rest.remove_prefix(kFrame.size());
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return refuse("registration role");
    log.role = std::string(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    space = rest.find(' ');
    log.route = base::ToBytes(rest.substr(0, space));
    if (space != std::string_view::npos) log.locator = std::string(rest.substr(space + 1));
  } else {
    return refuse("registration line: " + line);
  }
  if (o.afterPrelude) o.afterPrelude();
  {
    std::unique_lock g(mu_);
    const std::size_t number = ++rp1Read_;
    if (rp1Holds_.count(number)) {
      rp1Held_.insert(number);
      cv_.notify_all();
      cv_.wait(g, [&] { return stopping_ || rp1Released_.count(number) > 0; });
    }
  }
  if (o.fault == FakeRelayFault::kSilence) {
    std::uint8_t b;
    while (wire.readExact(base::MutableByteView(&b, 1))) {
    }
    return refuse("silent");
  }
  base::Bytes reply = base::ToBytes(o.rp1Reply);
  reply.insert(reply.end(), o.afterCompletion.begin(), o.afterCompletion.end());
  if (!wire.write(reply)) return refuse("reply write");
  if (!o.rp1Reply.starts_with("OK")) {
    ::shutdown(fd, SHUT_RDWR);
    return refuse("refused by reply");
  }
  log.registered = true;
  finish(log);
  registered(fd, std::move(carrier), log);
}

void FakeRelay::rawAcceptLoop() {
  for (;;) {
    int fd = acceptNext(rawListenFd_);
    if (fd < 0) return;
    std::lock_guard g(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    {
      std::lock_guard f(fdMu_);
      openFds_.push_back(fd);
    }
    workers_.emplace_back([this, fd] {
      auto client = owning(fake_relay::SocketCarrier(fd));
      std::shared_ptr<fake_relay::Carrier> registration;
      {
        std::unique_lock g(mu_);
        cv_.wait_for(g, std::chrono::seconds(10),
                     [this] { return !rawWaiting_.empty() || stopping_; });
        if (rawWaiting_.empty()) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        registration = rawWaiting_.front();
        rawWaiting_.pop_front();
      }
      Pump(*client, *registration);
    });
  }
}

std::size_t FakeRelay::DialledBefore() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SIZE_MAX;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof local;
  sockaddr_in relay = local;
  relay.sin_port = htons(addr_.port);
  std::size_t result = SIZE_MAX;
  // Bound first, so the accept loop knows the probe's port before it arrives.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    std::uint16_t port = ntohs(local.sin_port);
    {
      std::lock_guard g(mu_);
      probes_.push_back(port);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) == 0) {
      std::unique_lock g(mu_);
      auto found = [&] {
        return std::find_if(probed_.begin(), probed_.end(),
                            [&](const auto& p) { return p.first == port; });
      };
      if (cv_.wait_for(g, std::chrono::seconds(10),
                       [&] { return found() != probed_.end() || stopping_; }) &&
          found() != probed_.end())
        result = found()->second;
    }
    std::lock_guard g(mu_);
    std::erase(probes_, port);
  }
  ::close(fd);
  return result;
}

void FakeRelay::HoldRP1(std::size_t number) {
  std::lock_guard g(mu_);
  rp1Holds_.insert(number);
}

bool FakeRelay::AwaitRP1Held(std::size_t number, base::Duration timeout) {
  std::unique_lock g(mu_);
  cv_.wait_for(g, timeout, [&] { return rp1Held_.count(number) > 0 || stopping_; });
  return rp1Held_.count(number) > 0;
}

void FakeRelay::ReleaseRP1(std::size_t number) {
  std::lock_guard g(mu_);
  rp1Released_.insert(number);
  cv_.notify_all();
}

std::size_t FakeRelay::RP1Registrations() {
  std::lock_guard g(mu_);
  return rp1Read_;
}

std::size_t FakeRelay::RawWaiting() {
  std::lock_guard g(mu_);
  return rawWaiting_.size();
}

bool FakeRelay::AwaitRawWaiting(base::Duration timeout) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, timeout, [this] { return !rawWaiting_.empty(); });
}

void FakeRelay::DropRawWaiting() {
  std::lock_guard g(mu_);
  for (auto& c : rawWaiting_) ::shutdown(c->Fd(), SHUT_RDWR);
  rawWaiting_.clear();
}

base::Result<std::unique_ptr<cspcarrier::Conn>> FakeRelay::NextPeer(base::Duration timeout) {
  int fd = -1;
  {
    std::unique_lock g(mu_);
    if (!cv_.wait_for(g, timeout, [this] { return !peers_.empty() || stopping_; }) ||
        peers_.empty())
      return base::Fail("fake relay: no peer");
    fd = peers_.front();
    peers_.pop_front();
    std::lock_guard f(fdMu_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  timeval tv{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return cspcarrier::ConnFromSocket(platform::Fd(fd));
}

std::vector<FakeRelaySession> FakeRelay::WaitSessions(std::size_t count, base::Duration timeout) {
  std::unique_lock g(mu_);
  cv_.wait_for(g, timeout, [&] { return sessions_.size() >= count; });
  return sessions_;
}

}  // namespace testkit
