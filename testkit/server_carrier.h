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

// Performs the TLS server handshake on `fd` (blocking) with the PEM leaf and
// key; null on failure.
std::unique_ptr<Carrier> TLSCarrier(int fd, const std::string& certificatePEM,
                                    const std::string& keyPEM);

// A listening TCP socket on 127.0.0.1 or ::1 with a free port (stored in
// `port`); -1 on failure.
int ListenLoopback(bool ipv6, std::uint16_t& port);

}  // namespace testkit
