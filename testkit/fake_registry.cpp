#include "testkit/fake_registry.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/context.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "base/io.h"
#include "base/random.h"
#include "companion/cspconnectioninfo/tls_profile.h"
#include "companion/cspidentity/join_lookup.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspregistryv2/time_reference_wire.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"
#include "testkit/must.h"
#include "testkit/server_carrier.h"

namespace testkit {
namespace {

namespace rv2 = cspregistryv2;

// The owner proof of a "challenge" request: this label, then the request
// encoded without its signature.
constexpr std::string_view kOwnerSigningLabel{"QS public identity challenge request ownership v2\0",
                                              50};
constexpr std::size_t kDrainLimit = 64 * 1024;

struct FaultNameEntry {
  RegistryFault fault;
  std::string_view name;
};
constexpr FaultNameEntry kFaultNames[] = {
    {RegistryFault::kNone, "none"},
    {RegistryFault::kDelay, "delay"},
    {RegistryFault::kStall, "stall"},
    {RegistryFault::kHold, "hold"},
    {RegistryFault::kNoAnswer, "no_answer"},
    {RegistryFault::kLengthZero, "length_zero"},
    {RegistryFault::kLengthOverBlock, "length_over_block"},
    {RegistryFault::kShortBlock, "short_block"},
    {RegistryFault::kTrailingByte, "trailing_byte"},
    {RegistryFault::kNoFIN, "no_fin"},
    {RegistryFault::kNonCanonicalBody, "non_canonical_body"},
    {RegistryFault::kWrongKeyID, "wrong_key_id"},
    {RegistryFault::kNonPreferredSigner, "non_preferred_signer"},
    {RegistryFault::kWrongRequestDigest, "wrong_request_digest"},
    {RegistryFault::kIssuedBeforeRequest, "issued_before_request"},
    {RegistryFault::kExpiresAfterRequest, "expires_after_request"},
    {RegistryFault::kIssuedAtOffset, "issued_at_offset"},
    {RegistryFault::kExpiresAtOffset, "expires_at_offset"},
    {RegistryFault::kEmptyOKResult, "empty_ok_result"},
    {RegistryFault::kOverLimitResult, "over_limit_result"},
    {RegistryFault::kUnavailable, "unavailable"},
    {RegistryFault::kBadSignature, "bad_signature"},
    {RegistryFault::kHTTPChunked, "http_chunked"},
    {RegistryFault::kHTTPWrongLength, "http_wrong_length"},
    {RegistryFault::kHTTPTypeParameters, "http_type_parameters"},
    {RegistryFault::kHTTPIdentityEncoding, "http_identity_encoding"},
    {RegistryFault::kHTTPRedirect, "http_redirect"},
    {RegistryFault::kHTTPServerError, "http_server_error"},
    {RegistryFault::kHTTPHugeHeaders, "http_huge_headers"},
    {RegistryFault::kHTTPSlowHeaders, "http_slow_headers"},
};

constexpr std::size_t kHTTPHeadLimit = 8192;

// The request body as a connection for the registry exchange: reads deliver
// the body, then the end of the stream; writes are collected.
class BodyConn final : public cspcarrier::Conn {
 public:
  explicit BodyConn(base::Bytes body) : body_(std::move(body)) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (buf.empty()) return {0, {}};
    if (at_ == body_.size()) return {0, base::ErrEOF};
    std::size_t n = std::min(buf.size(), body_.size() - at_);
    std::copy_n(body_.begin() + std::ptrdiff_t(at_), n, buf.begin());
    at_ += n;
    return {std::int64_t(n), {}};
  }
  base::IOResult Write(base::ByteView data) override {
    written.insert(written.end(), data.begin(), data.end());
    return {std::int64_t(data.size()), {}};
  }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }
  base::Bytes written;

 private:
  base::Bytes body_;
  std::size_t at_ = 0;
};

// An accepted TCP socket as a connection, with blocking calls and nothing
// else: a registry serves each connection on its thread and needs neither
// deadlines nor wake-ups for them. Close only shuts the socket down, which
// ends a blocked call on another thread; the descriptor goes with the object.
class SocketConn final : public cspcarrier::Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { ::close(fd_); }
  base::IOResult Read(base::MutableByteView buf) override {
    if (buf.empty()) return {0, {}};
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return {n, {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno != EINTR) return {0, base::Error::Fixed("fake registry: recv")};
    }
  }
  base::IOResult Write(base::ByteView data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {std::int64_t(done), base::Error::Fixed("fake registry: send")};
      done += std::size_t(n);
    }
    return {std::int64_t(done), {}};
  }
  base::Error Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }
  base::Error CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return {};
  }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }

 private:
  const int fd_;
};

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A parsed request head: the request line and the header fields (names in
// lower case, values without surrounding blanks). False for a malformed head.
struct HTTPHead {
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> fields;
  int Count(std::string_view name) const {
    return int(
        std::count_if(fields.begin(), fields.end(), [&](auto& f) { return f.first == name; }));
  }
  std::string Value(std::string_view name) const {
    for (auto& f : fields)
      if (f.first == name) return f.second;
    return {};
  }
};

bool ParseHead(std::string_view head, HTTPHead& out) {
  std::size_t nl = head.find("\r\n");
  out.requestLine = std::string(head.substr(0, nl));
  while (nl != std::string_view::npos) {
    std::size_t start = nl + 2;
    nl = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, nl == std::string_view::npos ? head.npos : nl - start);
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.fields.emplace_back(LowerText(name), std::string(value));
  }
  return true;
}

// The DER of a PEM certificate; empty when it does not parse.
base::Bytes CertificateDER(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  base::Bytes der;
  if (cert) {
    unsigned char* p = nullptr;
    int n = i2d_X509(cert, &p);
    if (n > 0) der.assign(p, p + n);
    OPENSSL_free(p);
    X509_free(cert);
  }
  return der;
}

bool LowerHex(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads exactly n bytes, appending them to `into` and to `capture`; false on
// any failure (the bytes that did arrive stay captured).
bool ReadExact(cspcarrier::Conn& conn, std::size_t n, base::Bytes& into, base::Bytes& capture) {
  std::size_t start = into.size();
  into.resize(start + n);
  auto r = base::ReadFull(conn, base::MutableByteView(into.data() + start, n));
  std::size_t got = r.n > 0 ? std::size_t(r.n) : 0;
  into.resize(start + got);
  capture.insert(capture.end(), into.begin() + std::ptrdiff_t(start), into.end());
  return got == n && !r.err;
}

void PutU32(base::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

template <typename T>
base::Bytes Encode(const T& value) {
  auto bytes = cspwire::Marshal(value);
  return bytes ? std::move(*bytes) : base::Bytes{};
}

}  // namespace

std::string_view RegistryFaultName(RegistryFault fault) {
  for (const auto& e : kFaultNames)
    if (e.fault == fault) return e.name;
  return "";
}

std::optional<RegistryFault> RegistryFaultFromName(std::string_view name) {
  for (const auto& e : kFaultNames)
    if (e.name == name) return e.fault;
  return std::nullopt;
}

struct FakeRegistry::Served {
  std::unique_ptr<cspcarrier::Conn> conn;  // TCP mode
  bool https = false;
  int fd = -1;                 // HTTPS mode: the accepted socket until Serve closes it (under mu_)
  std::uint64_t sequence = 0;  // place in accept order (under mu_)
};

FakeRegistry::FakeRegistry(FakeRegistryOptions options) : options_(std::move(options)) {
  // Every key the fake signs with is made here: the factory is only read from
  // the serving threads afterwards.
  bundle_ = trust_.FakeRegistryBundle(options_.audience, options_.bundleRevision,
                                      options_.keysNotBeforeMS, options_.keysNotAfterMS);
  trust_.Key(kArtifactRootKeyName);
  preferredSigner_.emplace(TESTKIT_MUST(base::crypto::Ed25519SigningKey::FromPrivateKey(
      trust_.Key(kPreferredKeyName).privateKey.view())));
  otherSigner_.emplace(TESTKIT_MUST(base::crypto::Ed25519SigningKey::FromPrivateKey(
      trust_.Key(kOtherKeyName).privateKey.view())));
  handlers_[std::string(rv2::kOpChallenge)] = [this](const RegistryCall& c) {
    return Challenge(c);
  };
  handlers_[std::string(rv2::kOpCommit)] = [this](const RegistryCall& c) { return Commit(c); };
  handlers_[std::string(rv2::kOpLookup)] = [this](const RegistryCall& c) { return Lookup(c); };
  handlers_[std::string(rv2::kOpJoinLookup)] = [this](const RegistryCall& c) {
    return JoinLookup(c);
  };
  handlers_[std::string(rv2::kOpTimeReference)] = [this](const RegistryCall& c) {
    return TimeReference(c);
  };
  handlers_[std::string(rv2::kOpMobileRendezvousTicket)] = [this](const RegistryCall& c) {
    return MobileRendezvousTicket(c);
  };
  if (options_.media) {
    MakeMediaCertificates();
    handlers_[std::string(rv2::kOpMediaTransport)] = [this](const RegistryCall& c) {
      return MediaTransport(c);
    };
  }
  handlers_[std::string(rv2::kOpTargetRoutePublish)] = [this](const RegistryCall& c) {
    return TargetRoutePublish(c);
  };
  handlers_[std::string(rv2::kOpTargetRouteLookup)] = [this](const RegistryCall& c) {
    return TargetRouteLookup(c);
  };
  handlers_[std::string(rv2::kOpRendezvousTicket)] = [this](const RegistryCall& c) {
    return RendezvousTicket(c);
  };
  handlers_[std::string(rv2::kOpPostJoinRendezvousTicket)] = [this](const RegistryCall& c) {
    return PostJoinTicket(c);
  };
  handlers_[std::string(rv2::kOpMobileTargetRoutePublish)] = [this](const RegistryCall& c) {
    return TargetRoutePublish(c);
  };
  handlers_[std::string(rv2::kOpMobileTargetRouteLookup)] = [this](const RegistryCall& c) {
    return TargetRouteLookup(c);
  };
  trust_.Key("security-node");
  handlers_[std::string(rv2::kOpRelayRecommendation)] = [this](const RegistryCall& c) {
    return RelayRecommendation(c);
  };
  handlers_[std::string(rv2::kOpSecurityNodeTrust)] = [this](const RegistryCall& c) {
    return SecurityNodeTrust(c);
  };
}

FakeRegistry::~FakeRegistry() { Stop(); }

base::Error FakeRegistry::Start() {
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0 || stopping_) return base::Error::Fixed("fake registry already started");
  // OpenSSL writes with write(2): a client hanging up mid-record must not
  // end the test process.
  if (options_.https) ::signal(SIGPIPE, SIG_IGN);
  std::uint16_t port = options_.port;
  listenFd_ = ListenLoopback(options_.ipv6, port);
  if (listenFd_ < 0) return base::Error::Fixed("fake registry: listen");
  address_ = cspcarrier::LoopbackAddress(options_.ipv6);
  address_.port = port;
  StartServerLocked();
  return {};
}

void FakeRegistry::Stop() {
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting the listener down makes every waiting and later accept fail.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    for (auto& s : active_) {
      if (!s->https)
        (void)s->conn->Close();
      else if (s->fd >= 0)
        ::shutdown(s->fd, SHUT_RDWR);
    }
    changed_.notify_all();
    servers.swap(servers_);  // no thread starts once stopping_ is set
  }
  for (auto& t : servers) t.join();
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

cspcarrier::NetAddress FakeRegistry::Address() const {
  std::lock_guard lock(mu_);
  return address_;
}

void FakeRegistry::StartServerLocked() {
  ++waiting_;
  servers_.emplace_back([this] { ServeLoop(); });
}

// Each serving thread accepts a connection and serves it itself, so no
// hand-off to another thread lies between a connect and its answer; before it
// serves, it starts another thread if none is left waiting in accept. Threads
// are kept until Stop: there are as many as connections were ever served at
// once, plus one.
void FakeRegistry::ServeLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down by Stop
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto served = std::make_shared<Served>();
    if (options_.https) {
      served->fd = fd;
      served->https = true;
    } else {
      served->conn = std::make_unique<SocketConn>(fd);
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (served->https)
          ::close(served->fd);
        else
          (void)served->conn->Close();
        return;
      }
      --waiting_;
      served->sequence = accepted_++;
      active_.push_back(served);
      if (waiting_ == 0) StartServerLocked();
    }
    Serve(served);
    std::lock_guard lock(mu_);
    ++waiting_;
  }
}

void FakeRegistry::Serve(std::shared_ptr<Served> served) {
  RegistryConnection record;
  if (served->https) {
    record = ExchangeHTTPS(*served);
    std::lock_guard lock(mu_);
    ::close(served->fd);
    served->fd = -1;
  } else {
    record = Exchange(*served->conn);
    (void)served->conn->Close();
  }
  {
    std::lock_guard lock(mu_);
    std::erase(active_, served);
    // A connection accepted before the last ClearConnections is forgotten;
    // the others are kept in accept order, however their threads finish.
    if (served->sequence >= clearedAt_) {
      auto at =
          std::upper_bound(finishedSequence_.begin(), finishedSequence_.end(), served->sequence);
      auto offset = at - finishedSequence_.begin();
      finishedSequence_.insert(at, served->sequence);
      finished_.insert(finished_.begin() + offset, std::move(record));
    }
    changed_.notify_all();
  }
}

bool FakeRegistry::WaitStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, d, [this] { return stopping_; });
}

RegistryConnection FakeRegistry::Exchange(cspcarrier::Conn& conn) {
  RegistryConnection record;
  base::Bytes& in = record.received;

  // Reads until the client closes, keeping what it sends (bounded).
  auto drain = [&] {
    std::uint8_t buf[4096];
    std::size_t extra = 0;
    for (;;) {
      auto r = conn.Read(base::MutableByteView(buf, sizeof buf));
      if (r.n > 0 && extra < kDrainLimit) {
        std::size_t keep = std::min<std::size_t>(std::size_t(r.n), kDrainLimit - extra);
        in.insert(in.end(), buf, buf + keep);
        extra += keep;
      }
      if (r.err) break;
    }
    record.clientClosed = true;
  };
  auto refuse = [&](std::string why) {
    record.refusal = std::move(why);
    (void)conn.CloseWrite();
    drain();
    return record;
  };

  base::Bytes header;
  if (!ReadExact(conn, kClientPrefix.size(), header, in)) {
    if (in.empty()) {
      record.clientClosed = true;
      record.refusal = "eof";
      return record;
    }
    return refuse("framing");
  }
  if (!std::equal(header.begin(), header.end(), kClientPrefix.begin())) return refuse("framing");
  base::Bytes nonce;
  if (!ReadExact(conn, 64, nonce, in) || !std::all_of(nonce.begin(), nonce.end(), LowerHex))
    return refuse("framing");
  record.nonceHex = nonce;
  base::Bytes lf, length;
  if (!ReadExact(conn, 1, lf, in) || lf[0] != '\n' || !ReadExact(conn, 4, length, in))
    return refuse("framing");
  std::uint32_t n = (std::uint32_t(length[0]) << 24) | (std::uint32_t(length[1]) << 16) |
                    (std::uint32_t(length[2]) << 8) | std::uint32_t(length[3]);
  if (n == 0 || n > rv2::kMaxParsedRequest) return refuse("framing");
  base::Bytes encoded;
  if (!ReadExact(conn, n, encoded, in)) return refuse("framing");
  record.encodedRequest = encoded;
  {
    std::lock_guard lock(mu_);
    ++requestsRead_;
    changed_.notify_all();
  }

  auto request = rv2::ParseRequest(encoded);
  if (!request) return refuse("request");
  record.operation = request->Operation;

  FaultPlan plan;
  {
    std::lock_guard lock(mu_);
    plan = TakeFaultLocked(request->Operation);
  }
  switch (plan.fault) {
    case RegistryFault::kStall:
      drain();
      return record;
    case RegistryFault::kNoAnswer:
      return refuse("");
    case RegistryFault::kDelay:
      if (WaitStopped(plan.delay)) return refuse("");
      break;
    case RegistryFault::kHold: {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return stopping_ || holdReleased_; });
      if (stopping_) return refuse("");
      break;
    }
    default:
      break;
  }

  base::Bytes stream = BuildResponse(*request, encoded, plan, record);
  std::size_t block = BlockSize(request->Operation);
  if (plan.fault == RegistryFault::kShortBlock) stream.resize(4 + block - 1);
  if (plan.fault == RegistryFault::kTrailingByte) stream.push_back(0);
  record.answered = !base::WriteAll(conn, stream);
  record.sent = stream;
  if (plan.fault != RegistryFault::kNoFIN) (void)conn.CloseWrite();
  drain();
  return record;
}

RegistryConnection FakeRegistry::ExchangeHTTPS(Served& served) {
  RegistryConnection record;
  const FakeRegistryHTTPS& https = *options_.https;
  auto carrier = TLSCarrier(served.fd, https.certificatePEM, https.keyPEM);
  if (!carrier) {
    record.refusal = "tls";
    record.clientClosed = true;
    return record;
  }
  base::Bytes raw;
  auto readMore = [&](base::Bytes& into) {
    std::uint8_t buf[4096];
    long r = carrier->Read(buf, sizeof buf);
    if (r <= 0) return false;
    into.insert(into.end(), buf, buf + r);
    return true;
  };
  // Reads until the client closes (bounded, like the TCP mode).
  auto drain = [&] {
    base::Bytes rest;
    while (rest.size() < kDrainLimit && readMore(rest)) {
    }
    record.clientClosed = true;
  };
  auto refuse = [&] {
    record.refusal = "http";
    if (record.received.empty()) record.received = raw;
    (void)carrier->Write(base::AsBytes(
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    drain();
    return record;
  };

  std::size_t end;
  while ((end = base::AsString(raw).find("\r\n\r\n")) == std::string_view::npos) {
    if (raw.size() > kHTTPHeadLimit) return refuse();
    if (!readMore(raw)) {
      record.received = raw;
      record.refusal = raw.empty() ? "eof" : "http";
      record.clientClosed = true;
      return record;
    }
  }
  if (end + 4 > kHTTPHeadLimit) return refuse();
  record.httpHead = std::string(base::AsString(raw).substr(0, end + 4));
  if (options_.media && record.httpHead.starts_with("GET /media/ "))
    return ExchangeMedia(std::move(carrier), std::move(raw), std::move(record));
  HTTPHead head;
  const std::string host = https.serverName + ":" + std::to_string(Address().port);
  std::string lengthText;
  std::size_t length = 0;
  bool ok = ParseHead(std::string_view(record.httpHead).substr(0, end), head) &&
            head.requestLine == "POST /registry/ HTTP/1.1" && head.Count("host") == 1 &&
            head.Value("host") == host && head.Count("content-type") == 1 &&
            head.Value("content-type") == "application/octet-stream" &&
            head.Count("content-length") == 1 && head.Count("transfer-encoding") == 0 &&
            head.Count("accept-encoding") == 0 && head.Count("content-encoding") == 0;
  if (ok) {
    lengthText = head.Value("content-length");
    auto [p, ec] =
        std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    ok = ec == std::errc() && p == lengthText.data() + lengthText.size() &&
         lengthText.find_first_not_of("0123456789") == std::string::npos && length >= 1 &&
         length <= kHeaderBytes + rv2::kMaxParsedRequest;
  }
  if (!ok) return refuse();
  if (LowerText(head.Value("expect")) == "100-continue")
    (void)carrier->Write(base::AsBytes("HTTP/1.1 100 Continue\r\n\r\n"));
  base::Bytes body(raw.begin() + std::ptrdiff_t(end + 4), raw.end());
  while (body.size() < length)
    if (!readMore(body)) {
      record.received = body;
      record.refusal = "http";
      record.clientClosed = true;
      return record;
    }
  if (body.size() != length) {  // bytes after the body: no second request on this connection
    record.received = body;
    return refuse();
  }

  BodyConn bodyConn(std::move(body));
  std::string httpHead = std::move(record.httpHead);
  record = Exchange(bodyConn);
  record.httpHead = std::move(httpHead);
  record.clientClosed = false;
  FaultPlan plan;
  {
    std::lock_guard lock(mu_);
    plan = TakeFaultLocked(record.operation);
  }
  const RegistryFault f = plan.fault;
  if (f == RegistryFault::kStall) {
    drain();  // no HTTP answer at all
    return record;
  }
  if (!record.answered) return record;  // the connection ends without an answer

  const base::Bytes& stream = bodyConn.written;
  std::string status = "200 OK";
  std::string fields;
  if (f == RegistryFault::kHTTPRedirect) {
    status = "302 Found";
    fields += "Location: https://" + host + "/registry/\r\n";
  }
  if (f == RegistryFault::kHTTPServerError) status = "500 Internal Server Error";
  fields += "Content-Type: application/octet-stream";
  fields += f == RegistryFault::kHTTPTypeParameters ? "; charset=binary\r\n" : "\r\n";
  base::ByteView payload(stream);
  base::Bytes chunked;
  if (f == RegistryFault::kHTTPChunked) {
    fields += "Transfer-Encoding: chunked\r\n";
    char size[32];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", stream.size());
    chunked.assign(size, size + n);
    chunked.insert(chunked.end(), stream.begin(), stream.end());
    for (char c : std::string_view("\r\n0\r\n\r\n")) chunked.push_back(std::uint8_t(c));
    payload = chunked;
  } else {
    if (f == RegistryFault::kHTTPWrongLength) payload = payload.first(payload.size() - 1);
    fields += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
  }
  if (f == RegistryFault::kHTTPIdentityEncoding) fields += "Content-Encoding: identity\r\n";
  if (f == RegistryFault::kHTTPHugeHeaders)
    for (int i = 0; i < 256; ++i)
      fields += "X-Padding-" + std::to_string(i) + ": " + std::string(56, 'a') + "\r\n";
  fields += "Connection: close\r\n\r\n";
  const std::string statusLine = "HTTP/1.1 " + status + "\r\n";
  bool written = carrier->Write(base::AsBytes(statusLine));
  if (f == RegistryFault::kHTTPSlowHeaders && WaitStopped(plan.delay)) written = false;
  written = written && carrier->Write(base::AsBytes(fields)) && carrier->Write(payload);
  record.answered = written;
  drain();
  return record;
}

base::Bytes FakeRegistry::BuildResponse(const rv2::ServiceRequest& request, base::ByteView encoded,
                                        const FaultPlan& plan, RegistryConnection& record) {
  const RegistryFault f = plan.fault;
  const std::uint64_t now = NowMS();
  const bool timeOp = request.Operation == rv2::kOpTimeReference;

  rv2::ServiceResponseBody body;
  body.Domain = std::string(rv2::kResponseDomain);
  body.Version = rv2::kWireVersion;
  body.Operation = request.Operation;
  body.Audience = request.Audience;
  body.RegistryKeyID = PreferredKeyID();
  auto digest = base::crypto::Sha256(encoded);
  body.RequestSHA256 = base::ByteView(digest);
  if (timeOp) {
    // A time answer carries the registry's own time, whatever the request says.
    body.IssuedAtMS = now;
    body.ExpiresAtMS = now + rv2::kMaxRequestLifetimeMS;
  } else {
    // An answer's validity lies inside its request's.
    body.IssuedAtMS = std::clamp(now, request.IssuedAtMS, request.ExpiresAtMS - 1);
    body.ExpiresAtMS = request.ExpiresAtMS;
  }
  if (f == RegistryFault::kIssuedBeforeRequest) body.IssuedAtMS = request.IssuedAtMS - 1;
  if (f == RegistryFault::kExpiresAfterRequest) body.ExpiresAtMS = request.ExpiresAtMS + 1;
  if (f == RegistryFault::kIssuedAtOffset)
    body.IssuedAtMS = std::uint64_t(std::int64_t(request.IssuedAtMS) + plan.offsetMS);
  if (f == RegistryFault::kExpiresAtOffset)
    body.ExpiresAtMS = std::uint64_t(std::int64_t(request.ExpiresAtMS) + plan.offsetMS);

  base::Bytes result;
  if (!timeOp && request.ValidateReceipt(now)) {
    record.refusal = "receipt";
  } else if (f != RegistryFault::kUnavailable) {
    RegistryHandler handler;
    {
      std::lock_guard lock(mu_);
      if (auto it = handlers_.find(request.Operation); it != handlers_.end()) handler = it->second;
    }
    if (handler) result = handler(RegistryCall{request, encoded, body.IssuedAtMS, now}).result;
    if (result.empty()) record.refusal = "handler";
  }
  if (f == RegistryFault::kEmptyOKResult) result.clear();
  if (f == RegistryFault::kOverLimitResult)
    result.assign(rv2::LimitsFor(request.Operation).result + 1, 0x55);
  bool ok =
      !result.empty() || f == RegistryFault::kEmptyOKResult || f == RegistryFault::kOverLimitResult;
  body.Status = std::string(ok ? rv2::kStatusOK : rv2::kStatusUnavailable);
  body.Result = base::NullableBytes(base::ByteView(result));

  const base::crypto::Ed25519SigningKey* signer = &*preferredSigner_;
  if (f == RegistryFault::kWrongKeyID) body.RegistryKeyID = OtherKeyID();
  if (f == RegistryFault::kNonPreferredSigner) {
    body.RegistryKeyID = OtherKeyID();
    signer = &*otherSigner_;
  }
  if (f == RegistryFault::kWrongRequestDigest) {
    base::Bytes wrong(body.RequestSHA256.view().begin(), body.RequestSHA256.view().end());
    wrong[0] ^= 0x01;
    body.RequestSHA256 = base::ByteView(wrong);
  }

  base::Bytes bodyBytes = Encode(body);
  if (f == RegistryFault::kNonCanonicalBody) {
    // Map header, then key 1 with its 38-byte text (1 + 2 + 38 bytes), then
    // key 2 with its value (2 bytes): swapping the two pairs keeps every value
    // but breaks the key order.
    constexpr std::size_t kPair1End = 1 + 1 + 2 + rv2::kResponseDomain.size();
    base::Bytes swapped{bodyBytes[0]};
    swapped.insert(swapped.end(), bodyBytes.begin() + kPair1End, bodyBytes.begin() + kPair1End + 2);
    swapped.insert(swapped.end(), bodyBytes.begin() + 1, bodyBytes.begin() + kPair1End);
    swapped.insert(swapped.end(), bodyBytes.begin() + kPair1End + 2, bodyBytes.end());
    bodyBytes = std::move(swapped);
  }
  rv2::ServiceResponse response;
  base::Bytes signedInput =
      cspwire::signedBytes(base::AsBytes(rv2::kResponseSigningLabel), bodyBytes);
  response.Signature = base::ByteView(signer->Sign(signedInput));
  if (f == RegistryFault::kBadSignature) {
    base::Bytes sig(response.Signature.view().begin(), response.Signature.view().end());
    sig[0] ^= 0x01;
    response.Signature = base::ByteView(sig);
  }
  response.Body = base::ByteView(bodyBytes);
  base::Bytes envelope = Encode(response);

  const std::size_t block = BlockSize(request.Operation);
  std::uint32_t length = std::uint32_t(envelope.size());
  if (f == RegistryFault::kLengthZero) length = 0;
  if (f == RegistryFault::kLengthOverBlock) length = std::uint32_t(block + 1);
  base::Bytes stream;
  stream.reserve(4 + block + 1);
  PutU32(stream, length);
  stream.insert(stream.end(), envelope.begin(), envelope.end());
  stream.resize(4 + block, 0);  // zero padding; an envelope never exceeds B
  return stream;
}

// ---- Trust material ---------------------------------------------------------

cspidentity::RegistryTrustBundle FakeRegistry::Bundle() const { return bundle_; }

base::Bytes FakeRegistry::PreferredKeyID() const {
  auto v = bundle_.Keys[0].KeyID.view();
  return base::Bytes(v.begin(), v.end());
}

base::Bytes FakeRegistry::OtherKeyID() const {
  auto v = bundle_.Keys[1].KeyID.view();
  return base::Bytes(v.begin(), v.end());
}

base::Bytes FakeRegistry::PreferredPublicKey() const {
  auto v = bundle_.Keys[0].PublicKey.view();
  return base::Bytes(v.begin(), v.end());
}

cspconnectioninfo::FixedServiceEndpoint FakeRegistry::Endpoint() const {
  auto address = Address();
  auto e = TrustFactory::LoopbackRegistryEndpoint(address.ip, address.port);
  if (!options_.https) return e;
  const FakeRegistryHTTPS& https = *options_.https;
  cspconnectioninfo::EndpointTLSProfile profile;
  profile.Domain = std::string(cspconnectioninfo::kTLSProfileDomain);
  profile.Mode = std::string(cspconnectioninfo::kTLSModePrivateCA);
  profile.ServerName = https.serverName;
  profile.CACertificatesDER = std::vector<base::NullableBytes>{base::NullableBytes(https.caDER)};
  auto pin = cspconnectioninfo::CertificateSPKISHA256(CertificateDER(
      https.pinCertificatePEM.empty() ? https.certificatePEM : https.pinCertificatePEM));
  if (pin) profile.SPKISHA256 = base::NullableBytes(base::ByteView(*pin));
  e.Carrier = std::string(cspconnectioninfo::kCarrierHTTPS);
  e.TLS = std::move(profile);
  e.EndpointID = base::ByteView(TESTKIT_MUST(cspconnectioninfo::EndpointID(e)));
  return e;
}

cspconnectioninfo::ServiceRoutingManifestEnvelope FakeRegistry::SignedManifest(
    std::uint64_t issuedAtMS) const {
  // Signing only reads the factory's keys, all made in the constructor.
  auto& trust = const_cast<TrustFactory&>(trust_);
  return trust.FakeRegistryManifest(options_.audience, options_.realm, Endpoint(), issuedAtMS);
}

cspconnectioninfo::ArtifactRootEntry FakeRegistry::ArtifactRoot() const {
  auto& trust = const_cast<TrustFactory&>(trust_);
  return trust.FakeRegistryRoot(options_.audience, TrustFactory::kFakeRegistryRootNotBeforeMS,
                                TrustFactory::kFakeRegistryRootNotAfterMS);
}

// ---- Behaviour and capture ----------------------------------------------------

void FakeRegistry::SetClockSkew(std::chrono::milliseconds skew) {
  std::lock_guard lock(mu_);
  skew_ = skew;
}

std::uint64_t FakeRegistry::NowMS() const {
  std::chrono::milliseconds skew;
  {
    std::lock_guard lock(mu_);
    skew = skew_;
  }
  auto now = base::SystemWallClock().Now().UnixMillis();
  return std::uint64_t(now.value_or(0) + skew.count());
}

FaultPlan FakeRegistry::TakeFaultLocked(const std::string& operation) {
  if (!fault_.operation.empty() && fault_.operation != operation) return {};
  FaultPlan plan = fault_;
  if (fault_.times > 0 && --fault_.times == 0) fault_ = FaultPlan{};
  if (plan.fault != RegistryFault::kNone) {
    ++faultsTaken_;
    changed_.notify_all();
  }
  return plan;
}

bool FakeRegistry::WaitForFaults(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return faultsTaken_ >= count; });
}

void FakeRegistry::SetFault(FaultPlan plan) {
  std::lock_guard lock(mu_);
  fault_ = std::move(plan);
  holdReleased_ = false;
}

void FakeRegistry::ReleaseHeld() {
  std::lock_guard lock(mu_);
  holdReleased_ = true;
  changed_.notify_all();
}

void FakeRegistry::SetHandler(std::string_view operation, RegistryHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::string(operation)] = std::move(handler);
}

void FakeRegistry::AddBinding(const cspidentity::Binding& binding) {
  std::lock_guard lock(mu_);
  std::erase_if(bindings_, [&](const cspidentity::Binding& b) {
    return b.Realm == binding.Realm && b.PublicID == binding.PublicID;
  });
  bindings_.push_back(binding);
}

std::vector<cspidentity::Binding> FakeRegistry::Bindings() const {
  std::lock_guard lock(mu_);
  return bindings_;
}

std::vector<RegistryConnection> FakeRegistry::Connections() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool FakeRegistry::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return finished_.size() >= count; });
}

bool FakeRegistry::WaitForIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return active_.empty(); });
}

bool FakeRegistry::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requestsRead_ >= count; });
}

void FakeRegistry::ClearConnections() {
  std::lock_guard lock(mu_);
  finished_.clear();
  finishedSequence_.clear();
  clearedAt_ = accepted_;
  requestsRead_ = 0;
}

std::size_t FakeRegistry::BlockSize(std::string_view operation) {
  return operation == rv2::kOpMobileTargetRoutePublish ||
                 operation == rv2::kOpMobileTargetRouteLookup
             ? 26624
             : 8192;
}

// ---- Handlers -----------------------------------------------------------------
// One function per operation: decode the payload strictly, check it as the
// registry would, answer a result or nothing ("unavailable").

RegistryAnswer FakeRegistry::Challenge(const RegistryCall& call) {
  rv2::ChallengeRequest wanted;
  if (cspwire::UnmarshalExact(call.request.Payload.view(), wanted) || wanted.Validate())
    return RegistryAnswer::Unavailable();
  if (!call.request.OwnerBinding.view().empty()) {
    // An owned challenge: the owner signed the request without its signature.
    cspidentity::Binding owner;
    if (cspwire::UnmarshalExact(call.request.OwnerBinding.view(), owner) || owner.Validate() ||
        !(owner.Realm == wanted.Realm) || !(owner.PublicID == wanted.PublicID))
      return RegistryAnswer::Unavailable();
    rv2::ServiceRequest unsignedRequest = call.request;
    unsignedRequest.OwnerSignature = base::NullableBytes();
    base::Bytes input(kOwnerSigningLabel.begin(), kOwnerSigningLabel.end());
    base::Bytes rest = Encode(unsignedRequest);
    input.insert(input.end(), rest.begin(), rest.end());
    if (!base::crypto::Ed25519Verify(owner.IdentityKey.view(), input,
                                     call.request.OwnerSignature.view()))
      return RegistryAnswer::Unavailable();
  }
  rv2::IdentityChallenge challenge;
  challenge.Domain = std::string(rv2::kChallengeDomain);
  challenge.Audience = call.request.Audience;
  challenge.Realm = wanted.Realm;
  challenge.Action = wanted.Action;
  challenge.PublicID = wanted.PublicID;
  challenge.Nonce = base::ByteView(base::SystemRandom().Draw(32));
  challenge.ExpiresAtMS = call.issuedAtMS + rv2::kMaxChallengeLifetimeMS;
  {
    std::lock_guard lock(mu_);
    issued_.push_back(challenge);
  }
  return {Encode(challenge)};
}

bool FakeRegistry::ChallengeIssued(const rv2::IdentityChallenge& challenge, std::uint64_t nowMS) {
  if (!options_.requireIssuedChallenges) return true;
  std::lock_guard lock(mu_);
  return challenge.ExpiresAtMS >= nowMS &&
         std::find(issued_.begin(), issued_.end(), challenge) != issued_.end();
}

RegistryAnswer FakeRegistry::Commit(const RegistryCall& call) {
  rv2::SignedClaim claim;
  if (cspwire::UnmarshalExact(call.request.Payload.view(), claim) ||
      rv2::VerifyClaim(call.request.Audience, claim) ||
      !ChallengeIssued(claim.Challenge, call.nowMS))
    return RegistryAnswer::Unavailable();
  AddBinding(claim.Binding);
  if (options_.stateChanged) options_.stateChanged();
  return {Encode(claim.Binding)};
}

RegistryAnswer FakeRegistry::Lookup(const RegistryCall& call) {
  rv2::SignedLookup lookup;
  if (cspwire::UnmarshalExact(call.request.Payload.view(), lookup) ||
      rv2::VerifyLookup(call.request.Audience, lookup) ||
      !ChallengeIssued(lookup.Challenge, call.nowMS))
    return RegistryAnswer::Unavailable();
  std::lock_guard lock(mu_);
  for (const auto& b : bindings_)
    if (b.Realm == lookup.Target.Realm && b.PublicID == lookup.Target.PublicID) return {Encode(b)};
  return RegistryAnswer::Unavailable();
}

RegistryAnswer FakeRegistry::JoinLookup(const RegistryCall& call) {
  auto decoded = cspidentity::DecodeJoinBindingLookupRequest(call.request.Payload.view());
  if (!decoded || decoded->Request.RegistryAudience != call.request.Audience)
    return RegistryAnswer::Unavailable();
  auto& trust = trust_;  // signing only reads keys made in the constructor
  auto answer = trust.JoinLookupAnswer(call.request.Payload.view(), options_.joinSubjectGeneration,
                                       call.issuedAtMS);
  return {trust.SignJoinLookupAnswer(kPreferredKeyName, answer)};
}

RegistryAnswer FakeRegistry::TimeReference(const RegistryCall& call) {
  rv2::TimeReferenceRequest wanted;
  if (cspwire::UnmarshalExact(call.request.Payload.view(), wanted) ||
      wanted.Domain != rv2::kTimeReferenceDomain || wanted.RequestNonce.view().size() != 32)
    return RegistryAnswer::Unavailable();
  rv2::TimeReferenceResult result;
  result.Domain = std::string(rv2::kTimeReferenceDomain);
  result.RequestNonce = wanted.RequestNonce;
  result.RegistryTimeMS = call.issuedAtMS;
  return {Encode(result)};
}

RegistryAnswer FakeRegistry::RendezvousTicket(const RegistryCall& call) {
  const base::ByteView proof = call.request.Payload.view();
  auto verified = rv2::VerifyRendezvousProof(proof, call.request.Audience);
  if (!verified) return RegistryAnswer::Unavailable();
  auto& trust = trust_;  // signing only reads keys made in the constructor
  auto ticket = trust.RelayTicketFor(kPreferredKeyName, call.request.Audience, proof,
                                     verified->Body, call.issuedAtMS);
  // Never beyond the proof, its challenge or the request.
  ticket.ExpiresAtMS = std::min({ticket.ExpiresAtMS, verified->Body.ExpiresAtMS,
                                 verified->Body.Challenge.ExpiresAtMS, call.request.ExpiresAtMS});
  if (ticket.ExpiresAtMS <= ticket.IssuedAtMS) return RegistryAnswer::Unavailable();
  return {trust.SignRelayTicket(kPreferredKeyName, ticket)};
}

}  // namespace testkit
