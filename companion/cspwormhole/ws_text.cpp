#include "companion/cspwormhole/ws_text.h"

#include <openssl/evp.h>

#include <atomic>
#include <mutex>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/random.h"
#include "companion/cspcarrier/endpoint.h"
#include "companion/cspcarrier/http_message.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspcarrier/websocket_frame.h"
#include "companion/cspconnectioninfo/ip_address.h"

namespace cspwormhole {
namespace {

namespace ws = cspcarrier::websocket;
constexpr std::size_t kMessageLimit = 1 << 20;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

struct URL {
  bool secure = false;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string authority;
};

std::optional<URL> ParseURL(std::string_view url) {
  URL u;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    u.port = 80;
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    u.secure = true;
    u.port = 443;
  } else {
    return std::nullopt;
  }
  auto slash = url.find('/');
  std::string_view auth = url.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  u.authority = std::string(auth);
  std::string_view host = auth;
  std::string_view port;
  if (auth.starts_with('[')) {
    auto end = auth.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, end - 1);
    if (end + 1 < auth.size()) {
      if (auth[end + 1] != ':') return std::nullopt;
      port = auth.substr(end + 2);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" @\t\r\n") != std::string_view::npos) return std::nullopt;
  if (!port.empty() || auth.ends_with(':')) {
    unsigned v = 0;
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + unsigned(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    u.port = std::uint16_t(v);
  }
  u.host = std::string(host);
  return u;
}

std::string AcceptKey(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1) return "";
  return base::EncodeBase64(base::ByteView(digest, len));
}

class Conn final : public TextConn, public ws::ControlSink {
 public:
  Conn(std::unique_ptr<cspcarrier::Conn> conn, cspcarrier::Conn* tcp, base::Bytes rest)
      : conn_(std::move(conn)),
        tcp_(tcp),
        rest_(std::move(rest)),
        reader_(*conn_, rest_, *this, kMessageLimit) {}
  ~Conn() override { Close(); }

  base::Error Send(std::string_view text) override {
    return WriteFrame(ws::Opcode::kText, base::AsBytes(text));
  }

  base::Result<std::string> Receive() override {
    std::lock_guard g(readMu_);
    auto op = reader_.NextMessage();
    if (!op) return std::unexpected(op.error());
    if (*op != ws::Opcode::kText) return std::unexpected(ErrWebSocketMessage);
    std::string out;
    std::uint8_t buf[4096];
    for (;;) {
      auto r = reader_.Read(buf);
      out.append(reinterpret_cast<const char*>(buf), std::size_t(r.n));
      if (base::Is(r.err, base::ErrEOF)) return out;
      if (r.err) return std::unexpected(r.err);
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // The close frame goes out unless a write is under way: one blocked on a
    // server that stopped reading would hold this close up to its write
    // deadline, and closing the connection below ends it at once.
    {
      std::unique_lock g(writeMu_, std::try_to_lock);
      if (g.owns_lock())
        (void)WriteFrameLocked(ws::Opcode::kClose, ws::ClosePayload(ws::kCloseNormal));
    }
    // The TCP connection first: it ends a read blocked in the TLS layer.
    if (tcp_) (void)tcp_->Close();
    (void)conn_->Close();
  }

  void Pong(base::ByteView payload) override { (void)WriteFrame(ws::Opcode::kPong, payload); }
  void CloseFrame(std::uint16_t code) override {
    (void)WriteFrame(ws::Opcode::kClose, ws::ClosePayload(code));
  }

 private:
  base::Error WriteFrame(ws::Opcode op, base::ByteView payload) {
    std::lock_guard g(writeMu_);
    return WriteFrameLocked(op, payload);
  }

  // Under writeMu_.
  base::Error WriteFrameLocked(ws::Opcode op, base::ByteView payload) {
    if (closeSent_) return cspcarrier::ErrConnClosed;
    if (op == ws::Opcode::kClose) closeSent_ = true;
    std::array<std::uint8_t, 4> mask{};
    base::SystemRandom().Fill(mask);
    (void)conn_->SetWriteDeadline(base::SystemContinuousClock().Now() + std::chrono::seconds(5));
    return base::WriteAll(*conn_, ws::ClientFrame(op, payload, mask));
  }

  std::unique_ptr<cspcarrier::Conn> conn_;
  cspcarrier::Conn* tcp_;  // beneath conn_ when it is TLS
  base::Bytes rest_;
  ws::MessageReader reader_;
  std::mutex readMu_, writeMu_;
  bool closeSent_ = false;
  std::atomic<bool> closed_{false};
};

base::Result<std::unique_ptr<cspcarrier::Conn>> DialTCPHost(const base::Context& ctx,
                                                            const URL& u) {
  std::vector<cspconnectioninfo::IPAddress> ips;
  if (auto ip = cspconnectioninfo::ParseIPAddress(u.host)) {
    ips.push_back(*ip);
  } else {
    auto found = cspcarrier::LookupIP(ctx, u.host);
    if (!found) return std::unexpected(found.error());
    ips = std::move(*found);
  }
  base::Error last = cspcarrier::ErrTransportUnavailable;
  for (const auto& ip : ips) {
    auto c = cspcarrier::DialTCP(ctx, cspcarrier::NetAddress{ip, u.port});
    if (c) return c;
    last = c.error();
  }
  return std::unexpected(last);
}

}  // namespace

base::Result<std::unique_ptr<TextConn>> DialText(const base::Context& parent,
                                                 std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return std::unexpected(ErrWebSocketURL);
  auto [ctx, cancel] = base::WithTimeout(parent, kHandshakeLimit, base::SystemContinuousClock());
  struct Cancel {
    base::CancelFunc c;
    ~Cancel() { c(); }
  } release{cancel};

  auto tcp = DialTCPHost(ctx, *u);
  if (!tcp) return std::unexpected(tcp.error());
  std::unique_ptr<cspcarrier::Conn> conn = std::move(*tcp);
  cspcarrier::Conn* beneath = nullptr;
  // A blocked handshake ends when ctx does: the TCP connection is closed.
  // The pointer is cleared under the lock before the connection can go.
  struct Live {
    std::mutex mu;
    cspcarrier::Conn* tcp;
  };
  auto live = std::make_shared<Live>();
  live->tcp = conn.get();
  base::ContextCallback watch = ctx.OnEndOnWorkers([live] {
    std::lock_guard g(live->mu);
    if (live->tcp) (void)live->tcp->Close();
  });
  auto forget = [&] {
    watch.Detach();
    std::lock_guard g(live->mu);
    live->tcp = nullptr;
  };
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<TextConn>> {
    forget();
    if (beneath) (void)beneath->Close();
    if (conn) (void)conn->Close();
    return std::unexpected(ctx.Done() ? ctx.Err() : err);
  };
  if (u->secure) {
    cspcarrier::TLSClientConfig cfg;
    cfg.serverName = u->host;
    cfg.serverNameIsIP = cspconnectioninfo::ParseIPAddress(u->host).has_value();
    cfg.verifyTime = [] { return base::SystemWallClock().Now(); };
    cfg.systemRoots = true;
    cfg.alpn = "http/1.1";
    auto tls = cspcarrier::ClientTLS(std::move(conn), cfg);
    if (!tls) return fail(tls.error());
    beneath = &(*tls)->NetConn();
    if (base::Error err = (*tls)->Handshake(ctx)) {
      conn = std::move(*tls);
      return fail(err);
    }
    conn = std::move(*tls);
  }
  const std::string key = base::EncodeBase64(base::SystemRandom().Draw(16));
  const std::string request = "GET " + u->path + " HTTP/1.1\r\nHost: " + u->authority +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (base::Error err = base::WriteAll(*conn, base::AsBytes(request))) return fail(err);
  auto head = cspcarrier::ReadHTTPResponseHead(*conn, 8192);
  if (!head) return fail(head.error());
  auto accept = head->Values("Sec-WebSocket-Accept");
  if (head->status != 101 || !cspcarrier::HeaderHasToken(head->Values("Upgrade"), "websocket") ||
      accept.size() != 1 || accept[0] != AcceptKey(key) || head->Has("Sec-WebSocket-Extensions"))
    return fail(cspcarrier::ErrTransportUnavailable);
  forget();
  if (ctx.Done()) return fail(cspcarrier::ErrTransportUnavailable);
  base::Bytes rest(head->rest.begin(), head->rest.end());
  (void)conn->SetWriteDeadline(std::nullopt);
  return std::unique_ptr<TextConn>(
      std::make_unique<Conn>(std::move(conn), beneath, std::move(rest)));
}

}  // namespace cspwormhole
