// The relay stream: an authenticated relay protocol 2 channel as a byte
// stream.
//
// After the registration handshake both parties' bytes travel as frames:
//
//   offset 0  4 bytes  payload length, unsigned 32-bit big-endian, 0..2,097,152
//   offset 4  length   payload
//
// A frame of length 0 is a keepalive; readers skip it. Frame boundaries are
// independent of the carrier's own message boundaries.
//
//   auto stream = csprelay::newStream(std::move(carrier), std::move(reader));
//   stream->Write(message);          // exactly one frame
//   stream->Read(buf);               // bytes of one frame at most
//   stream->CloseWrite();            // ordered end of our direction
//   stream->Close();                 // ends everything, waits for its tasks
//
// States: open → write-ended (after CloseWrite; reads go on, no keepalive
// follows) → terminated (Done() notified, carrier closed). Termination comes
// from Close, any carrier read failure or refused frame length (also during
// a read-ahead), a failed frame write and a failed keepalive. It is final.
//
// Tasks: a keepalive sends four zero bytes every 10 s, whatever other traffic
// there is, timed on the timer service given to newStream and written by a
// worker (worker_pool.h), never by the timer thread nor a thread of its own.
// It is written under the carrier's write deadline, as frames are, and only a
// failed write ends the stream: a peer that reads late gets it late. A
// keepalive that comes due while a frame is being written is left owed to
// that writer, which sends it right after its frame.
// Its end signal (CarrierDone) ends at termination, so that a Join or Login
// waiting for the local person ends when the peer leaves during the
// read-ahead.
// BeginPendingConsentReadAhead starts at most one task per stream that reads
// the next frame while the caller waits for the local person; it owns the
// read lock, which it took over from the caller.
//
// Concurrency: one Read and one Write may run at once; Close may be called
// from any task and ends blocked reads and writes (the carrier is closed
// first), so it never deadlocks against the keepalive or the read-ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/cspcarrier/carrier_done.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/consent_read_ahead.h"

namespace csprelay {

inline constexpr std::size_t kMaxFrame = 2097152;
inline constexpr base::Duration kKeepalivePeriod = std::chrono::seconds(10);

class Stream final : public cspcarrier::Conn,
                     public cspcarrier::CarrierDone,
                     public cspcarrier::PendingConsentReadAhead {
 public:
  struct Core;
  explicit Stream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The bytes of one frame at most (the rest of the current frame first).
  // Keepalives are skipped. A carrier failure or a length above 2,097,152
  // (ErrFrameLength) terminates the stream and is returned. After
  // termination: a read-ahead's failure once, then ErrConnClosed.
  base::IOResult Read(base::MutableByteView buf) override;

  // All of data as exactly one frame. Empty data sends nothing; more than
  // 2,097,152 bytes gives ErrFrameWrite and the stream stays usable. After
  // CloseWrite ErrClosedPipe; after termination ErrConnClosed. A failed
  // carrier write terminates the stream and is returned.
  base::IOResult Write(base::ByteView data) override;

  // Terminates the stream, waits for its tasks and returns the carrier's
  // close result (no error when the stream had ended already).
  base::Error Close() override;

  // Ends the sending direction in order (the keepalive stops); reading goes
  // on. A second call returns the first result. ErrOrderedSenderClose, with
  // nothing changed, when the carrier cannot half-close.
  base::Error CloseWrite() override;

  cspcarrier::NetAddress LocalAddr() const override;
  cspcarrier::NetAddress RemoteAddr() const override;
  base::Error SetDeadline(cspcarrier::Deadline t) override;
  base::Error SetReadDeadline(cspcarrier::Deadline t) override;
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override;

  // Notified once the stream has terminated.
  const base::Signal& Done() const;
  // Ends once the stream has terminated, as Done is notified.
  std::optional<base::Context> carrierDone() const override;

  // Reads the next non-keepalive frame on a task of its own, so that it waits
  // complete for the next Read; a failure meanwhile terminates the stream at
  // once (Done fires) and is returned by the next Read. A second call returns
  // {true} and reads nothing more. ErrConsentReadOwner while a Read runs;
  // ErrConnClosed after termination.
  ReadAheadStart BeginPendingConsentReadAhead() override;

 private:
  std::shared_ptr<Core> core_;
};

// The stream over `carrier`, reading through `reader` (the handshake's
// buffered reader over that carrier). Starts the keepalive on `timers`.
std::unique_ptr<Stream> newStream(std::unique_ptr<cspcarrier::Conn> carrier,
                                  std::unique_ptr<cspcarrier::BufferedReader> reader,
                                  base::TimerService& timers = base::SharedTimers());

}  // namespace csprelay
