// Network connections.
//
// A Conn is one connected byte stream (TCP, TLS over TCP, a WebSocket stream,
// an HTTPS exchange presented as a stream). Every carrier and every protocol
// above one speaks this interface, so a layer can wrap another without knowing
// what is underneath.
//
// Rules every implementation keeps:
//   - One reader and one writer may work at the same time; Close may be called
//     from any thread at any moment and ends a blocked Read or Write, which
//     then returns ErrConnClosed.
//   - A deadline is a point on the system continuous clock (CLOCK_BOOTTIME);
//     no value means "none". Setting a deadline also applies to an operation
//     that is already blocked; once it passes, Read or Write fails with
//     ErrIOTimeout (and keeps failing until the deadline is moved or cleared).
//   - CloseWrite ends the writing direction only: the peer sees the end of the
//     stream, reads go on.
//   - Close is final. A second Close returns ErrConnClosed and does nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/internal/platform/fd.h"

namespace cspcarrier {

// Operation on a connection that has been closed by this side.
inline const base::FixedError ErrConnClosed{"use of closed network connection"};
// A read or write deadline passed.
inline const base::FixedError ErrIOTimeout{"i/o timeout"};
// A write after the writing direction was ended on purpose (a pipe's text,
// which callers above a half-closed stream expect).
inline const base::FixedError ErrClosedPipe{"io: read/write on closed pipe"};
// CloseWrite of a carrier that cannot end one direction alone; nothing changed.
inline const base::FixedError ErrCloseWriteUnsupported{
    "half-close not supported by this connection"};
// Every failure to set up a carrier (resolving, dialling, TLS, WebSocket, an
// HTTPS exchange) is this one value, recognised by identity; no peer detail
// reaches the caller.
inline const base::FixedError ErrTransportUnavailable{"QS transport unavailable"};

// A failed socket operation (dial, read or write) of a carrier connection,
// told apart from file-system failures by its kind: As<NetworkOperationError>
// finds it through any wrapping. Its text is "<operation>: <cause>", the same
// as wrapping the system error with the operation's name.
class NetworkOperationError : public base::ErrorDetail {
 public:
  NetworkOperationError(std::string operation, std::string causeText)
      : operation_(std::move(operation)), causeText_(std::move(causeText)) {}
  std::string Message() const override { return operation_ + ": " + causeText_; }
  const std::string& operation() const { return operation_; }

 private:
  std::string operation_;
  std::string causeText_;
};
// A NetworkOperationError for `operation` ("dial tcp", "read tcp", "write
// tcp") keeping `cause` in its chain.
base::Error NetworkOperationFailure(const base::Error& cause, std::string_view operation);

// A TCP endpoint address.
struct NetAddress {
  cspconnectioninfo::IPAddress ip;
  std::uint16_t port = 0;

  // "192.0.2.1:443", "[2001:db8::1]:443", "[fe80::1%eth0]:443"; "" for the
  // invalid address.
  std::string ToString() const;
  friend bool operator==(const NetAddress&, const NetAddress&) = default;
};

using Deadline = std::optional<base::ContinuousTime>;

class Conn : public base::Reader, public base::Writer {
 public:
  ~Conn() override = default;

  // base::Reader / base::Writer. Write returns only when all of data is sent
  // or an error stops it (the count tells how far it got).
  base::IOResult Read(base::MutableByteView buf) override = 0;
  base::IOResult Write(base::ByteView data) override = 0;

  virtual base::Error Close() = 0;
  virtual base::Error CloseWrite() = 0;

  virtual NetAddress LocalAddr() const = 0;
  virtual NetAddress RemoteAddr() const = 0;

  // Sets both deadlines; stops at the first error.
  virtual base::Error SetDeadline(Deadline t) = 0;
  virtual base::Error SetReadDeadline(Deadline t) = 0;
  virtual base::Error SetWriteDeadline(Deadline t) = 0;

  // A new descriptor of the socket the connection runs on, for a watcher
  // that polls it (for the peer's hang-up) without reading or writing; the
  // caller owns it. Layers over another connection pass the one beneath
  // on. An invalid Fd when there is no socket of its own (the default) or
  // the connection has been closed.
  virtual platform::Fd DuplicateSocket() const { return platform::Fd(); }
};

}  // namespace cspcarrier
