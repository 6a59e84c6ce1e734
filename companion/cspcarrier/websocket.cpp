#include "companion/cspcarrier/websocket.h"

#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/encoding.h"
#include "base/io.h"
#include "base/random.h"
#include "companion/cspcarrier/http_message.h"
#include "companion/cspcarrier/tls_conn.h"

namespace cspcarrier {
namespace {

using websocket::Opcode;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr std::size_t kHandshakeHeadLimit = 8192;
constexpr std::size_t kWriteBuffer = 4096;
constexpr auto kControlWait = std::chrono::seconds(1);
constexpr auto kCloseWait = std::chrono::milliseconds(5);
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The secured connection under the WebSocket. Everything passes through,
// except that the WebSocket layer's per-frame write deadlines give way to an
// earlier deadline the stream's user set ("owned").
class deadlineConnection final : public Conn {
 public:
  explicit deadlineConnection(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}

  Conn& inner() { return *inner_; }

  base::IOResult Read(base::MutableByteView buf) override { return inner_->Read(buf); }
  base::IOResult Write(base::ByteView data) override { return inner_->Write(data); }
  base::Error Close() override { return inner_->Close(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  NetAddress LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddress RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  base::Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }

  base::Error SetWriteDeadline(Deadline t) override {
    std::lock_guard g(mu_);
    if (owned_ && (!t || *owned_ < *t)) t = owned_;
    return inner_->SetWriteDeadline(t);
  }

  base::Error setOwnedWriteDeadline(Deadline t) {
    std::lock_guard g(mu_);
    owned_ = t;
    return inner_->SetWriteDeadline(t);
  }

 private:
  std::unique_ptr<Conn> inner_;
  std::mutex mu_;
  Deadline owned_;
};

// The lock over whole frames. Control frames wait for it only so long. (Not
// std::timed_mutex: its timed wait is invisible to ThreadSanitizer.)
class FrameLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    free_.wait(l, [&] { return !busy_; });
    busy_ = true;
  }
  bool try_lock_for(base::Duration wait) {
    std::unique_lock l(mu_);
    if (!free_.wait_for(l, wait, [&] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool busy_ = false;
};

// Sending after our close frame went out.
const base::Error ErrCloseSent = base::Error::Fixed("websocket: close sent");

// The WebSocket connection: frame writing under one frame lock (so a pong
// never lands inside a data frame) and the message reader.
class webSocketConn final : public websocket::ControlSink {
 public:
  webSocketConn(std::shared_ptr<deadlineConnection> conn, base::ByteView buffered)
      : conn_(std::move(conn)), reader_(*conn_, buffered, *this, kWebSocketMessageLimit) {}

  deadlineConnection& conn() { return *conn_; }
  websocket::MessageReader& reader() { return reader_; }

  base::Error WriteData(base::ByteView payload) {
    std::unique_lock lock(frameMu_);
    return WriteFrameLocked(Opcode::kBinary, payload, std::nullopt);
  }

  base::Error WriteControl(Opcode op, base::ByteView payload, base::Duration wait) {
    if (!frameMu_.try_lock_for(wait)) return ErrIOTimeout;
    std::unique_lock lock(frameMu_, std::adopt_lock);
    base::Error err = WriteFrameLocked(op, payload, base::SystemContinuousClock().Now() + wait);
    if (!err && op == Opcode::kClose) writeErr_ = ErrCloseSent;
    return err;
  }

  void Pong(base::ByteView payload) override {
    (void)WriteControl(Opcode::kPong, payload, kControlWait);
  }
  void CloseFrame(std::uint16_t code) override {
    (void)WriteControl(Opcode::kClose, websocket::ClosePayload(code), kControlWait);
  }

 private:
  base::Error WriteFrameLocked(Opcode op, base::ByteView payload, Deadline deadline) {
    if (writeErr_) return writeErr_;
    if (base::Error err = conn_->SetWriteDeadline(deadline)) return writeErr_ = err;
    std::array<std::uint8_t, 4> mask{};
    base::SystemRandom().Fill(mask);
    base::Bytes buf = websocket::ClientFrameHeader(op, payload.size(), mask);
    std::size_t offset = 0;
    buf.reserve(kWriteBuffer);
    while (true) {
      std::size_t room = kWriteBuffer - std::min(buf.size(), kWriteBuffer);
      std::size_t n = std::min(room, payload.size() - offset);
      std::size_t start = buf.size();
      buf.insert(buf.end(), payload.begin() + std::ptrdiff_t(offset),
                 payload.begin() + std::ptrdiff_t(offset + n));
      websocket::MaskBytes(base::MutableByteView(buf).subspan(start), mask, offset);
      offset += n;
      if (base::Error err = base::WriteAll(*conn_, buf)) return writeErr_ = err;
      buf.clear();
      if (offset == payload.size()) return {};
    }
  }

  std::shared_ptr<deadlineConnection> conn_;
  websocket::MessageReader reader_;
  FrameLock frameMu_;
  base::Error writeErr_;  // under frameMu_; sticky
};

class websocketStream final : public Conn {
 public:
  explicit websocketStream(std::unique_ptr<webSocketConn> ws) : ws_(std::move(ws)) {}
  ~websocketStream() override { Close(); }

  base::IOResult Read(base::MutableByteView buf) override {
    if (buf.empty()) return {0, {}};
    std::lock_guard reader(readMu_);
    for (;;) {
      if (!inMessage_) {
        auto type = ws_->reader().NextMessage();
        if (!type) return {0, type.error()};
        if (*type != Opcode::kBinary) {
          Close();
          return {0, ErrTransportUnavailable};
        }
        inMessage_ = true;
      }
      base::IOResult r = ws_->reader().Read(buf);
      if (base::Is(r.err, base::ErrEOF)) {
        inMessage_ = false;
        if (r.n > 0) return {r.n, {}};
        continue;
      }
      return r;
    }
  }

  base::IOResult Write(base::ByteView data) override {
    std::lock_guard writer(writeMu_);
    if (writeClosed_) return {0, ErrConnClosed};
    std::int64_t done = 0;
    while (std::size_t(done) < data.size()) {
      std::size_t n = std::min(kWebSocketMessageLimit, data.size() - std::size_t(done));
      if (base::Error err = ws_->WriteData(data.subspan(std::size_t(done), n))) return {done, err};
      done += std::int64_t(n);
    }
    return {done, {}};
  }

  base::Error CloseWrite() override {
    std::lock_guard writer(writeMu_);
    if (writeClosed_) return {};
    writeClosed_ = true;
    return ws_->WriteControl(Opcode::kClose, websocket::ClosePayload(websocket::kCloseNormal),
                             kControlWait);
  }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    (void)ws_->WriteControl(Opcode::kClose, websocket::ClosePayload(websocket::kCloseNormal),
                            kCloseWait);
    deadlineConnection& dc = ws_->conn();
    base::Error first;
    if (auto* tls = dynamic_cast<TLSConn*>(&dc.inner()))
      first = tls->NetConn().Close();
    else
      first = dc.Close();
    base::Error second = dc.Close();
    (void)second;
    if (base::Is(first, ErrConnClosed)) return {};
    return first;
  }

  NetAddress LocalAddr() const override { return ws_->conn().LocalAddr(); }
  NetAddress RemoteAddr() const override { return ws_->conn().RemoteAddr(); }

  base::Error SetDeadline(Deadline t) override {
    if (base::Error err = SetReadDeadline(t)) return err;
    return SetWriteDeadline(t);
  }
  base::Error SetReadDeadline(Deadline t) override { return ws_->conn().SetReadDeadline(t); }
  base::Error SetWriteDeadline(Deadline t) override { return ws_->conn().setOwnedWriteDeadline(t); }

 private:
  std::unique_ptr<webSocketConn> ws_;
  std::mutex readMu_;
  std::mutex writeMu_;
  bool inMessage_ = false;    // under readMu_
  bool writeClosed_ = false;  // under writeMu_
  std::atomic<bool> closed_{false};
};

std::string AcceptKey(std::string_view key) {
  std::string input = std::string(key) + std::string(kAcceptGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1) return "";
  return base::EncodeBase64(base::ByteView(digest, len));
}

base::Error CheckHandshakeResponse(const HTTPResponseHead& head, std::string_view key,
                                   std::string_view subprotocol) {
  if (head.status != 101) return ErrTransportUnavailable;
  if (!HeaderHasToken(head.Values("Upgrade"), "websocket")) return ErrTransportUnavailable;
  if (!HeaderHasToken(head.Values("Connection"), "upgrade")) return ErrTransportUnavailable;
  auto accept = head.Values("Sec-WebSocket-Accept");
  std::string expected = AcceptKey(key);
  if (accept.size() != 1 || expected.empty() || accept[0] != expected)
    return ErrTransportUnavailable;
  auto selected = head.Values("Sec-WebSocket-Protocol");
  if (selected.size() != 1 || selected[0] != subprotocol) return ErrTransportUnavailable;
  if (head.Has("Sec-WebSocket-Extensions")) return ErrTransportUnavailable;
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Conn>> dialWebSocket(const base::Context& ctx,
                                                  std::unique_ptr<Conn> conn,
                                                  std::string_view authority, std::string_view path,
                                                  std::string_view subprotocol) {
  if (!conn) return base::Fail(ErrTransportUnavailable);
  if (authority.empty() || subprotocol.empty() || path.empty() || path.front() != '/') {
    conn->Close();
    return base::Fail(ErrTransportUnavailable);
  }
  auto dc = std::make_shared<deadlineConnection>(std::move(conn));
  auto fail = [&] {
    dc->Close();
    return base::Fail(ErrTransportUnavailable);
  };

  auto [hctx, cancel] = base::WithTimeout(ctx, kHandshakeLimit, base::SystemContinuousClock());
  std::weak_ptr<deadlineConnection> weak = dc;
  // On a worker: closing the secured connection may wait for its closing alert.
  base::ContextCallback watch = hctx.OnEndOnWorkers([weak] {
    if (auto c = weak.lock()) c->Close();
  });
  struct Release {
    base::ContextCallback& watch;
    base::CancelFunc cancel;
    ~Release() {
      watch.Detach();
      cancel();
    }
  } release{watch, cancel};

  std::string key = base::EncodeBase64(base::SystemRandom().Draw(16));
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\n" +
                        "Host: " + std::string(authority) + "\r\n" +
                        "Upgrade: websocket\r\n"
                        "Connection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        key + "\r\n" +
                        "Sec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Protocol: " +
                        std::string(subprotocol) + "\r\n\r\n";
  if (base::WriteAll(*dc, base::AsBytes(request))) return fail();
  auto head = ReadHTTPResponseHead(*dc, kHandshakeHeadLimit);
  if (!head || CheckHandshakeResponse(*head, key, subprotocol)) return fail();
  if (!watch.Detach() || hctx.Done()) return fail();
  auto ws = std::make_unique<webSocketConn>(dc, head->rest);
  return std::unique_ptr<Conn>(std::make_unique<websocketStream>(std::move(ws)));
}

}  // namespace cspcarrier
