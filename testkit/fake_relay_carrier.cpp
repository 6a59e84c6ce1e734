#include "testkit/fake_relay_carrier.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/encoding.h"

namespace testkit::fake_relay {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

base::Bytes ServerFrame(std::uint8_t opcode, base::ByteView payload) {
  base::Bytes out{std::uint8_t(0x80 | opcode)};
  std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(std::uint8_t(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(std::uint8_t(n >> 8));
    out.push_back(std::uint8_t(n));
  } else {
    out.push_back(127);
    for (int s = 56; s >= 0; s -= 8) out.push_back(std::uint8_t(std::uint64_t(n) >> s));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class WebSocket final : public Carrier {
 public:
  WebSocket(std::unique_ptr<Carrier> inner, WebSocketSettings settings, base::Bytes rest)
      : inner_(std::move(inner)), settings_(std::move(settings)), raw_(std::move(rest)) {}

  long Read(std::uint8_t* out, std::size_t n) override {
    for (;;) {
      if (pendingPos_ < pending_.size()) {
        std::size_t k = std::min(n, pending_.size() - pendingPos_);
        std::memcpy(out, pending_.data() + pendingPos_, k);
        pendingPos_ += k;
        return long(k);
      }
      long parsed = parseFrame();
      if (parsed == 1) continue;
      if (parsed < 0) return parsed == -3 ? 0 : kFailed;
      std::uint8_t buf[16384];
      long r = inner_->Read(buf, sizeof buf);
      if (r <= 0) return r;
      raw_.insert(raw_.end(), buf, buf + r);
    }
  }
  bool Write(base::ByteView data) override {
    std::lock_guard g(writeMu_);
    std::size_t done = 0;
    while (done < data.size()) {
      std::size_t size = data.size() - done;
      if (!settings_.messageSizes.empty()) {
        size = std::min(size, settings_.messageSizes[next_ % settings_.messageSizes.size()]);
        ++next_;
      }
      if (!inner_->Write(ServerFrame(2, data.subspan(done, size)))) return false;
      done += size;
    }
    return true;
  }
  bool Message(std::uint8_t opcode, base::ByteView payload) {
    std::lock_guard g(writeMu_);
    return inner_->Write(ServerFrame(opcode, payload));
  }
  bool HasBuffered() const override {
    return pendingPos_ < pending_.size() || !raw_.empty() || inner_->HasBuffered();
  }
  int Fd() const override { return inner_->Fd(); }

 private:
  // 1: a frame was taken from raw_; 0: more bytes needed; -1 fault; -3 close.
  long parseFrame() {
    if (raw_.size() < 2) return 0;
    std::uint8_t op = raw_[0] & 0x0F;
    bool masked = raw_[1] & 0x80;
    std::uint64_t len = raw_[1] & 0x7F;
    std::size_t at = 2;
    if (len == 126) {
      if (raw_.size() < 4) return 0;
      len = (std::uint64_t(raw_[2]) << 8) | raw_[3];
      at = 4;
    } else if (len == 127) {
      if (raw_.size() < 10) return 0;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | raw_[2 + i];
      at = 10;
    }
    if (!masked || len > (1u << 20)) return -1;
    if (raw_.size() < at + 4 + len) return 0;
    const std::uint8_t* mask = raw_.data() + at;
    base::Bytes payload(raw_.begin() + long(at + 4), raw_.begin() + long(at + 4 + len));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    raw_.erase(raw_.begin(), raw_.begin() + long(at + 4 + len));
    switch (op) {
      case 0:
      case 2:
        pending_ = std::move(payload);
        pendingPos_ = 0;
        return 1;
      case 8:
        Message(8, payload.size() >= 2 ? base::ByteView(payload).first(2) : base::ByteView());
        return -3;
      case 9:
        Message(10, payload);
        return 1;
      case 10:
        return 1;
      default:
        return -1;  // text and unknown opcodes
    }
  }

  std::unique_ptr<Carrier> inner_;
  WebSocketSettings settings_;
  base::Bytes raw_;
  base::Bytes pending_;
  std::size_t pendingPos_ = 0;
  std::mutex writeMu_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<Carrier> WebSocketCarrier(std::unique_ptr<Carrier> inner,
                                          const WebSocketSettings& settings) {
  base::Bytes raw;
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (raw.size() > 16384) return nullptr;
    std::uint8_t buf[4096];
    long r = inner->Read(buf, sizeof buf);
    if (r <= 0) return nullptr;
    raw.insert(raw.end(), buf, buf + r);
    end = base::AsString(raw).find("\r\n\r\n");
  }
  std::string head(base::AsString(raw).substr(0, end));
  base::Bytes rest(raw.begin() + long(end + 4), raw.end());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= head.size();) {
    std::size_t nl = head.find("\r\n", at);
    if (nl == std::string::npos) nl = head.size();
    lines.push_back(head.substr(at, nl - at));
    at = nl + 2;
  }
  auto header = [&](std::string_view name) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::size_t colon = lines[i].find(':');
      if (colon != std::string::npos && Lower(lines[i].substr(0, colon)) == name)
        return Trim(std::string_view(lines[i]).substr(colon + 1));
    }
    return std::string();
  };
  std::string key = header("sec-websocket-key");
  std::string offered = header("sec-websocket-protocol");
  bool upgrade = lines[0] == "GET " + settings.path + " HTTP/1.1" &&
                 Lower(header("upgrade")) == "websocket" &&
                 header("sec-websocket-version") == "13" && !key.empty() &&
                 offered.find(settings.offered) != std::string::npos;
  if (!upgrade) {
    inner->Write(base::AsBytes("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    return nullptr;
  }
  std::string accepted = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sha1[20];
  unsigned int len = 0;
  EVP_Digest(accepted.data(), accepted.size(), sha1, &len, EVP_sha1(), nullptr);
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
      base::EncodeBase64(base::ByteView(sha1, 20)) +
      "\r\nSec-WebSocket-Protocol: " + settings.subprotocol + "\r\n";
  if (settings.offerDeflate) response += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
  response += "\r\n";
  if (!inner->Write(base::AsBytes(response))) return nullptr;
  return std::make_unique<WebSocket>(std::move(inner), settings, std::move(rest));
}

bool WebSocketMessage(Carrier& ws, std::uint8_t opcode, base::ByteView payload) {
  auto* socket = dynamic_cast<WebSocket*>(&ws);
  return socket && socket->Message(opcode, payload);
}

}  // namespace testkit::fake_relay
