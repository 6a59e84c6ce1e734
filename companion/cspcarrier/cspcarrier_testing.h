// What the carrier tests share: the checked-in certificates, endpoints
// built around them, the outside servers (openssl s_server, the python3
// WebSocket server) started on free loopback ports, and a TLS peer that
// goes silent. Only tests include this.
#pragma once

#include <cctype>
#include <functional>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/timer.h"
#include "base/timer_testing.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspconnectioninfo/tls_profile.h"
#include "testkit/error_assert.h"
#include "testkit/gated_conn.h"
#include "testkit/peer_process.h"
#include "testkit/python_peer.h"

namespace cspcarrier::testing {

inline std::string DataPath(const std::string& name) {
  return std::string(QS_SOURCE_ROOT) + "/companion/cspcarrier/testdata/" + name;
}

inline base::Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline base::Bytes PinOf(const std::string& derName) {
  auto pin = cspconnectioninfo::CertificateSPKISHA256(ReadFileBytes(DataPath(derName)));
  EXPECT_TRUE(pin.has_value());
  return pin ? base::Bytes(pin->begin(), pin->end()) : base::Bytes();
}

// The private key of testdata/`pemName` in DER, as TLSServerConfig takes it.
inline base::SecretBytes KeyDER(const std::string& pemName) {
  base::Bytes pem = ReadFileBytes(DataPath(pemName));
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  int n = key ? i2d_PrivateKey(key, &der) : 0;
  EVP_PKEY_free(key);
  base::SecretBytes out(base::ByteView(der, n > 0 ? std::size_t(n) : 0));
  OPENSSL_free(der);
  return out;
}

// 2030-01-01, when the long-lived test certificates are valid.
inline base::WallTime kCertTime = base::WallTime::FromUnixMillis(1893456000000);
// 2040-06-01, the only time future.pem is valid.
inline base::WallTime kFutureTime = base::WallTime::FromUnixMillis(2222121600000);

inline WallClockFunc FixedClock(base::WallTime t) {
  return [t] { return t; };
}

// A profile trusting the test CA only, for `serverName`, pinned to the key
// of `pinDER` (no pin when empty).
inline cspconnectioninfo::EndpointTLSProfile PrivateProfile(const std::string& serverName,
                                                            const std::string& pinDER = "leaf.der",
                                                            const std::string& caDER = "ca.der") {
  cspconnectioninfo::EndpointTLSProfile p;
  p.Domain = std::string(cspconnectioninfo::kTLSProfileDomain);
  p.Mode = std::string(cspconnectioninfo::kTLSModePrivateCA);
  p.ServerName = serverName;
  p.CACertificatesDER =
      std::vector<base::NullableBytes>{base::NullableBytes(ReadFileBytes(DataPath(caDER)))};
  p.SPKISHA256 = pinDER.empty() ? base::NullableBytes::Empty() : base::NullableBytes(PinOf(pinDER));
  return p;
}

// A loopback endpoint of `service` at 127.0.0.1:port with `carrier` and
// `profile`, its id computed.
inline cspconnectioninfo::FixedServiceEndpoint LoopbackEndpoint(
    std::string_view service, std::string_view carrier, std::uint64_t port,
    std::optional<cspconnectioninfo::EndpointTLSProfile> profile, std::string host = "127.0.0.1",
    std::string_view hostKind = cspconnectioninfo::kHostIP) {
  cspconnectioninfo::FixedServiceEndpoint e;
  e.Domain = std::string(cspconnectioninfo::kEndpointDomain);
  e.Service = std::string(service);
  e.HostKind = std::string(hostKind);
  e.Host = std::move(host);
  e.Port = port;
  e.NetworkPolicy = std::string(cspconnectioninfo::kPolicyLoopback);
  e.AllowedTargets = {cspconnectioninfo::IPPrefix{"ipv4", base::NullableBytes({127, 0, 0, 0}), 8}};
  e.Carrier = std::string(carrier);
  e.TLS = std::move(profile);
  auto id = cspconnectioninfo::EndpointID(e);
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Message());
  if (id) e.EndpointID = base::NullableBytes(base::ByteView(*id));
  return e;
}

// An outside server started on a free loopback port, ready once it printed
// `readyText`. A free port can be taken by another process before the server
// binds it; the server is then started again on another one.
class LoopbackPeer {
 public:
  bool ready() const { return ready_; }
  int port() const { return port_; }
  testkit::PeerProcess& process() { return *process_; }

 protected:
  LoopbackPeer() : port_(testkit::FreeLoopbackPort()) {}
  // `argv` is built anew for each attempt, from port().
  void Start(const std::function<std::vector<std::string>()>& argv, const std::string& readyText) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) port_ = testkit::FreeLoopbackPort();
      process_ = std::make_unique<testkit::PeerProcess>(argv());
      ready_ =
          process_->pid() > 0 && process_->WaitFor(readyText, std::chrono::seconds(10)).has_value();
      if (ready_) return;
      std::string said = process_->output();
      for (char& c : said) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (said.find("address already in use") == std::string::npos) return;
    }
  }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<testkit::PeerProcess> process_;
};

// openssl s_server with `cert` (and leaf-key.pem or `key`), answering each
// line reversed; `extra` adds options.
class SServer : public LoopbackPeer {
 public:
  SServer(const std::string& cert, std::vector<std::string> extra = {},
          const std::string& key = "leaf-key.pem") {
    Start(
        [&] {
          std::vector<std::string> argv = {"/usr/bin/openssl",
                                           "s_server",
                                           "-accept",
                                           "127.0.0.1:" + std::to_string(port()),
                                           "-cert",
                                           DataPath(cert),
                                           "-key",
                                           DataPath(key),
                                           "-rev",
                                           "-alpn",
                                           "http/1.1"};
          argv.insert(argv.end(), extra.begin(), extra.end());
          return argv;
        },
        "ACCEPT");
  }
};

// testdata/ws_server.py (python3-websockets) over TLS with leaf.pem; it
// prints what it sees, one event a line.
class WebSocketServer : public LoopbackPeer {
 public:
  WebSocketServer() {
    Start(
        [&] {
          return std::vector<std::string>{testkit::kPython3, DataPath("ws_server.py"),
                                          std::to_string(port()), DataPath("leaf.pem"),
                                          DataPath("leaf-key.pem")};
        },
        "listening");
  }
};

// A TLS server on loopback (leaf.pem) that completes its handshake, reads
// the client's first write, tells so, and answers nothing; and the client's
// TLS connection to it, its handshake done, over a GatedConn. `gate` lives as
// long as the client connection does.
class SilentTLSPeer {
 public:
  SilentTLSPeer() {
    auto listener = TCPListener::Listen(LoopbackAddress());
    EXPECT_TRUE(listener.has_value());
    if (!listener) return;
    listener_ = std::move(*listener);
    server_ = std::thread([this] { Serve(); });
    auto tcp = DialTCP(base::Context::Background(), listener_->Addr());
    EXPECT_TRUE(tcp.has_value());
    if (!tcp) return;
    auto gated = std::make_unique<testkit::GatedConn>(std::move(*tcp));
    gate = gated.get();
    TLSClientConfig config;
    config.serverName = "relay.test";
    config.systemRoots = false;
    config.rootsDER = {ReadFileBytes(DataPath("ca.der"))};
    config.verifyTime = FixedClock(kCertTime);
    auto tls = ClientTLS(std::move(gated), config);
    EXPECT_TRUE(tls.has_value());
    if (!tls) return;
    EXPECT_TRUE((*tls)->Handshake(base::Context::Background()).ok());
    client = std::move(*tls);
  }
  ~SilentTLSPeer() {
    if (listener_) listener_->Close();
    if (server_.joinable()) server_.join();
  }
  SilentTLSPeer(const SilentTLSPeer&) = delete;
  SilentTLSPeer& operator=(const SilentTLSPeer&) = delete;

  // Waits until the server has read the client's first bytes (or given up).
  void WaitForFirstBytes() { read_.get_future().wait(); }

  // With `call` waiting for the server's answer (not writing, so the close
  // has room for its closing alert): holds the client's writes, cancels the
  // call's context, and expects the close that follows to leave the shared
  // timer thread free and the call to fail as transport unavailable.
  template <typename Call>
  void ExpectCancelClosesOffTheTimerThread(Call& call, const base::CancelFunc& cancel) {
    WaitForFirstBytes();
    ASSERT_TRUE(call.Blocks());
    gate->Shut();
    cancel();
    EXPECT_TRUE(gate->FirstHeldWrite().has_value());
    const bool timerFree =
        base::timer_testing::ServesWithin(base::SharedTimers(), std::chrono::seconds(10));
    gate->Open();
    EXPECT_TRUE(timerFree) << "the close held the timer thread";
    EXPECT_TRUE(base::Is(testkit::ErrorOf(call.Get()), ErrTransportUnavailable));
  }

  std::unique_ptr<TLSConn> client;
  testkit::GatedConn* gate = nullptr;

 private:
  void Serve() {
    struct Tell {
      std::promise<void>& read;
      ~Tell() { read.set_value(); }
    };
    std::optional<Tell> tell(std::in_place, read_);
    auto tcp = listener_->Accept(base::Context::Background());
    if (!tcp) return;
    TLSServerConfig config;
    config.certificateDER = ReadFileBytes(DataPath("leaf.der"));
    config.privateKeyDER = KeyDER("leaf-key.pem");
    auto tls = ServerTLS(std::move(*tcp), config);
    if (!tls || (*tls)->Handshake(base::Context::Background())) return;
    std::uint8_t buf[4096];
    (void)(*tls)->Read(buf);
    tell.reset();
    while (!(*tls)->Read(buf).err) {
    }
  }

  std::unique_ptr<TCPListener> listener_;
  std::thread server_;
  std::promise<void> read_;
};

}  // namespace cspcarrier::testing
