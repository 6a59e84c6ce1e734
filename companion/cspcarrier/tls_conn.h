// TLS client connections over a Conn, on OpenSSL.
//
// One SSL object is not safe for concurrent SSL_read and SSL_write, yet a
// connection must serve one reader and one writer at once. So the SSL object
// never touches the network: it sits between two memory buffers, every SSL
// call runs under one short lock, and the reader and the writer move bytes
// between those buffers and the connection beneath outside it. Records reach
// the network in the order the SSL object made them, because whoever sends
// them holds the write lock from taking them out of the buffer until they are
// written.
//
// The handshake runs once, by Handshake or on the first Read or Write. There is
// no session cache and no resumption: every connection makes a full handshake
// and verifies the peer's chain; renegotiation is refused. Clients that trust
// the same private roots share one OpenSSL context (tls_client_context.h);
// everything else is set on each connection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/conn.h"

struct ssl_st;

namespace cspcarrier {

// The peer's certificate chain did not verify (untrusted, expired at the
// verification time, wrong name, wrong purpose) or its key is not the pinned
// one.
inline const base::FixedError ErrTLSCertificate{"tls: certificate verification failed"};
// Any other TLS failure (alerts, malformed records, no common version).
inline const base::FixedError ErrTLSFailure{"tls: handshake or record failure"};

using WallClockFunc = std::function<base::WallTime()>;

// What a client offers and what it accepts of the server.
struct TLSClientConfig {
  // The name the certificate must carry: a DNS name (also sent as SNI) or an
  // IP literal (matched against IP SANs; no SNI).
  std::string serverName;
  bool serverNameIsIP = false;
  // Certificate validity is judged at the time this returns, read during the
  // handshake; the zero time fails verification.
  WallClockFunc verifyTime;
  // Trust anchors: the system's roots, or only these DER CA certificates
  // (any of them may anchor a chain, also one that is not self-signed).
  bool systemRoots = true;
  std::vector<base::Bytes> rootsDER;
  // SHA-256 of the leaf's DER SubjectPublicKeyInfo, checked in the verify
  // callback and again on the peer certificate after the handshake.
  std::optional<std::array<std::uint8_t, 32>> spkiPin;
  // ALPN offer (one protocol); empty offers none.
  std::string alpn = "http/1.1";
  // Lowest protocol version (0x0303 is TLS 1.2); no highest is set.
  std::uint16_t minVersion = 0x0303;
  // Highest version; 0 leaves OpenSSL's (tests pin TLS 1.2 with it).
  std::uint16_t maxVersion = 0;
  // A further check of the finished handshake, run after the chain and pin
  // checks with the connection's SSL object; its error fails the handshake.
  std::function<base::Error(ssl_st*)> connectionCheck;
};

// What a server presents: one DER certificate and its private key (PKCS#8
// or traditional DER). It offers exactly one application protocol: a client
// that offers others only is refused, one that offers none gets none.
struct TLSServerConfig {
  base::Bytes certificateDER;
  base::SecretBytes privateKeyDER;
  std::string alpn = "http/1.1";
  std::uint16_t minVersion = 0x0303;
  // Highest version; 0 leaves OpenSSL's (test peers pin TLS 1.2 with it).
  std::uint16_t maxVersion = 0;
};

class TLSConn : public Conn {
 public:
  // Runs the handshake if it has not run; ends it when ctx ends by closing
  // the connection beneath. The result is remembered: a failed handshake
  // fails every later call the same way.
  virtual base::Error Handshake(const base::Context& ctx) = 0;

  // The connection beneath (the TCP connection).
  virtual Conn& NetConn() = 0;

  // After a successful handshake: the negotiated ALPN protocol ("" when
  // none), the protocol version (0x0303, 0x0304) and whether a session was
  // resumed (never, by construction; tests check it).
  virtual std::string NegotiatedProtocol() const = 0;
  virtual int Version() const = 0;
  virtual bool SessionReused() const = 0;

  // Runs `use` with the connection's SSL object, under the lock every call
  // into it takes, for what the interface does not offer (keying-material
  // export). ErrTLSFailure unless the handshake has succeeded; otherwise
  // `use`'s result. `use` must not keep the pointer or read or write records.
  virtual base::Error WithSSL(const std::function<base::Error(ssl_st*)>& use) = 0;

  // Close sends close_notify when no write is running, then closes the
  // connection beneath. CloseWrite sends close_notify and leaves reading on.
};

// A client over `net` that has not yet shaken hands. Errors: ErrTLSFailure
// when OpenSSL cannot set up the settings (a root that does not parse).
base::Result<std::unique_ptr<TLSConn>> ClientTLS(std::unique_ptr<Conn> net,
                                                 const TLSClientConfig& config);

// A server over `net`; the handshake runs on the first Read or Write (or
// Handshake). The client is not asked for a certificate. Errors:
// ErrTLSFailure when the certificate or key does not load.
base::Result<std::unique_ptr<TLSConn>> ServerTLS(std::unique_ptr<Conn> net,
                                                 const TLSServerConfig& config);

}  // namespace cspcarrier
