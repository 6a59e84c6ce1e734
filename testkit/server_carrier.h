// Server-side carriers of the fakes (relay, registry): an accepted socket and
// TLS over it (OpenSSL's server side, a leaf of a test CA, ALPN "http/1.1").
//
// Read returns a count above zero, 0 at the end of the stream, kWouldBlock
// when a non-blocking socket has nothing now, or kFailed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"

struct ssl_ctx_st;

namespace testkit {

inline constexpr long kWouldBlock = -2;
inline constexpr long kFailed = -1;

class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual long Read(std::uint8_t* out, std::size_t n) = 0;
  // All of data (waiting on a non-blocking socket as needed); false on failure.
  virtual bool Write(base::ByteView data) = 0;
  // Bytes already decoded or decrypted and waiting, which poll cannot see.
  virtual bool HasBuffered() const = 0;
  virtual int Fd() const = 0;
};

std::unique_ptr<Carrier> SocketCarrier(int fd);

// The OpenSSL server context of a fake: its PEM leaf and key, ALPN
// "http/1.1", OpenSSL's defaults otherwise. Made once and shared by every connection
// the fake accepts (OpenSSL contexts are safe to share once set up).
class ServerTLSContext {
 public:
  // Null when the leaf or the key does not load.
  static std::shared_ptr<const ServerTLSContext> Make(const std::string& certificatePEM,
                                                      const std::string& keyPEM);
  ~ServerTLSContext();
  ServerTLSContext(const ServerTLSContext&) = delete;
  ServerTLSContext& operator=(const ServerTLSContext&) = delete;
  ssl_ctx_st* get() const { return ctx_; }

 private:
  explicit ServerTLSContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// Performs the TLS server handshake on `fd` (blocking) with `context`; null
// on failure or without a context.
std::unique_ptr<Carrier> TLSCarrier(int fd, const std::shared_ptr<const ServerTLSContext>& context);

// The same with a context made for this one connection.
std::unique_ptr<Carrier> TLSCarrier(int fd, const std::string& certificatePEM,
                                    const std::string& keyPEM);

// How many connections a fake's listener queues before accepting them; a
// full queue drops SYNs, which clients retry only after a second.
inline constexpr int kListenBacklog = 4096;

// A listening TCP socket on 127.0.0.1 or ::1 on `port`, or a free port when
// it is 0 (stored in `port`), with a backlog of kListenBacklog; -1 on failure
// (a port in use included).
int ListenLoopback(bool ipv6, std::uint16_t& port);

}  // namespace testkit
