// Framed relay connections: JSON envelopes in length frames.
//
// After the registration exchange (dial.h), both sides exchange envelopes
//
//   {"version":1,"kind":"<kind>","payload":<JSON value>}
//
// one per frame (internetrelay/frame.h), the whole envelope text within the
// connection's maximum. The kinds are fixed: "offer", "client-hello",
// "server-hello", "client-finish", "secure-frame" and "keepalive" (payload
// {}). Members other than the three are ignored when reading.
//
// A Connection also wraps a TCP connection accepted directly on the local
// network (WrapDirect); once the framed exchange is done, TakeDirectStream
// hands the raw byte stream, with every byte still buffered, to the next
// protocol.
//
// States: open -> write-closed (CloseWrite; reads go on) -> closed. Any frame
// read or write failure, a failed WaitFirstByte, a keepalive failure or Close
// closes the connection for good and raises Done(); the first failure stays
// readable through Err().
//
// Concurrency: one writer at a time (Write, CloseWrite and the keepalive hold
// the write lock for a whole frame); one reader at a time (Read and
// WaitFirstByte take no lock); Close, Done and Err from any thread. A
// context's end interrupts a blocked read or write by moving the stream's
// deadline to the present; every operation clears the deadline it set.
//
// The keepalive is timed on a timer service (the shared one by default) and
// written by a worker (worker_pool.h), never by the timer thread nor a thread
// of its own, under its context like any write: only a failed write closes
// the connection, so a peer that reads late gets it late. One that comes due
// while a frame is being written is left owed to that writer, which sends it
// right after its frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspwire/json.h"
#include "companion/framedrelay/errors.h"

namespace framedrelay {

inline constexpr std::int64_t kDefaultMaximum = 2097152;
inline constexpr std::int64_t kDirectMaximum = 16777216;
// The reader of a dialled connection: 2 MiB plus the 4-byte length.
inline constexpr std::size_t kDialledReaderSize = 2097156;
inline constexpr base::Duration kKeepaliveInterval = std::chrono::seconds(10);

inline constexpr std::string_view kKindOffer = "offer";
inline constexpr std::string_view kKindClientHello = "client-hello";
inline constexpr std::string_view kKindServerHello = "server-hello";
inline constexpr std::string_view kKindClientFinish = "client-finish";
inline constexpr std::string_view kKindSecureFrame = "secure-frame";
inline constexpr std::string_view kKindKeepalive = "keepalive";

inline constexpr std::string_view kSecureFrameMembers[] = {
    "version",  "profile",  "session_id",       "request_id",        "direction",
    "sequence", "category", "deadline_unix_ms", "ciphertext_length", "ciphertext"};

// True for the six envelope kinds.
bool KnownKind(std::string_view kind);

// The envelope text for `kind` and the payload's JSON text (not checked).
std::string EncodeEnvelope(std::string_view kind, std::string_view payloadJSON);

struct Envelope {
  std::int64_t version = 0;
  std::string kind;
  std::string payload;  // raw JSON text of any value ("null" too); empty when absent
};

// Reads an envelope text; members other than the three are ignored. Errors:
// ErrEnvelopeBinding for anything that is not a JSON object with a version,
// a kind and a payload.
base::Result<Envelope> DecodeEnvelope(base::ByteView text, std::size_t maximum);

class Connection {
 public:
  // Over `conn`, whose bytes are read through `reader` (which may already
  // hold bytes read past the registration reply). Used by the dial functions
  // and WrapDirect.
  Connection(std::shared_ptr<cspcarrier::Conn> conn,
             std::unique_ptr<cspcarrier::BufferedReader> reader, std::int64_t maximum, bool direct,
             base::TimerService& timers);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One envelope of `kind` with `payloadJSON` (one JSON object) as payload.
  // Errors: ErrConnectionUnavailable (unknown kind, closed), the JSON
  // reader's ErrJSONObjectRequired for a payload that is no object,
  // ErrEnvelopeBound when the envelope exceeds the maximum (nothing sent),
  // ErrWriteClosed after CloseWrite (the connection stays open); a stream
  // error fails and closes the connection.
  base::Error Write(const base::Context& ctx, std::string_view kind, std::string_view payloadJSON);

  // Reads envelopes until one of `kind` arrives, skipping keepalives, and
  // returns its payload's JSON text. Errors: ErrConnectionUnavailable;
  // ErrEnvelopeBinding for any other envelope (the connection stays open);
  // frame and stream errors (internetrelay::ErrFrameSize, time-outs, the end
  // of the stream) fail and close the connection. A context that ends during
  // the read ends it with the stream's time-out error.
  base::Result<std::string> ReadPayload(const base::Context& ctx, std::string_view kind);

  // ReadPayload decoded into `out` (a record of cspwire/json.h). Errors:
  // those of ReadPayload, ErrEnvelopePayload for a payload that does not
  // decode into `out` (the connection stays open).
  template <cspwire::JSONObjectTarget T>
  base::Error Read(const base::Context& ctx, std::string_view kind, T& out) {
    auto payload = ReadPayload(ctx, kind);
    if (!payload) return payload.error();
    if (cspwire::DecodeJSONObject(*payload, static_cast<std::size_t>(maximum_), out))
      return ErrEnvelopePayload;
    return base::Error();
  }

  // The bootstrap channel's secure frame, carried as its JSON object text
  // unchanged (the channel encodes and decodes it): an object with exactly
  // the members of kSecureFrameMembers. Write refuses another object with
  // cspwire::ErrJSONObjectRequired (nothing sent); Read answers one with
  // ErrEnvelopePayload (the connection stays open). Otherwise as Write and
  // ReadPayload of kind "secure-frame".
  base::Error WriteSecureFrame(const base::Context& ctx, std::string_view frameJSON);
  base::Result<std::string> ReadSecureFrame(const base::Context& ctx);

  // Blocks until at least one byte can be read, without consuming it. An
  // ended context (before or during the wait) gives its error; any failure
  // fails and closes the connection.
  base::Error WaitFirstByte(const base::Context& ctx);

  // Writes a keepalive envelope every 10 s until ctx ends or the write
  // direction is closed; any other write failure closes the connection.
  // Returns at once. A Write whose frame is on the wire when one comes due
  // sends it after its frame, under its own context; a failure of it fails
  // that Write.
  void StartKeepalive(const base::Context& ctx);

  // Half-closes the write direction once; a second call succeeds without
  // doing anything. ErrHalfCloseUnavailable when the stream cannot.
  base::Error CloseWrite();

  // Closes the stream and raises Done(); idempotent.
  void Close();
  const base::Signal& Done() const;
  // The first failure recorded on the connection, or none.
  base::Error Err() const;

  // For a directly wrapped connection, once: the raw stream. Its reads come
  // from this connection's reader (nothing buffered after the last frame is
  // lost), its writes go straight to the stream, its close closes this
  // connection; addresses and deadlines are the stream's. It may outlive
  // this object. Errors: ErrDirectUnavailable on a dialled connection,
  // ErrDirectTransferred on the second call.
  base::Result<std::unique_ptr<cspcarrier::Conn>> TakeDirectStream();

  std::int64_t Maximum() const { return maximum_; }

  struct Core;  // internal: shared with a taken direct stream

 private:
  void fail(base::Error err);

  std::shared_ptr<Core> core_;
  std::int64_t maximum_;
  bool direct_;
};

// Wraps a TCP connection accepted on the local network: no registration
// exchange. `maximum` 0 means 2 MiB; a maximum above 16 MiB or negative, or
// no connection, gives ErrDirectBound.
base::Result<std::unique_ptr<Connection>> WrapDirect(
    std::unique_ptr<cspcarrier::Conn> conn, std::int64_t maximum,
    base::TimerService& timers = base::SharedTimers());

}  // namespace framedrelay
