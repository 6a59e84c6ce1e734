// A byte stream the parent opened over the lane, used as a login
// connection.
//
// Bytes from the parent arrive as "stream_data" commands and wait as whole
// packets (at most 16: a slow reader ends the lane rather than block it);
// bytes to the parent leave as "stream_data" requests of at most 262,144
// bytes, each acknowledged by the parent's answer. Inbound and outbound
// events are numbered from 1 per stream; every chunk attempt takes its
// number, so the parent may see gaps.
//
// Ends seen by readers, after all data queued before them:
//   base::ErrEOF            the parent half-closed (no more bytes from it);
//   base::ErrUnexpectedEOF  the parent reset the stream;
//   ErrClosedPipe           this side closed it;
//   the lane's failure or errMobileOwnerEnded when those ended it.
// A read waits with the read deadline as it stood when the wait began, and
// is still woken by Close and by the lane's end; a passed deadline gives
// ErrStreamTimeout ("i/o timeout", a timeout and temporary) only when
// nothing is queued.
//
// One reader and one writer may work at once; Close may come from any task.
//
// Where this differs from cspcarrier::Conn's general rules, the lane's rules
// hold, since the Login host and the parent rely on them: a deadline set
// while a read waits does not shorten that wait; Close always succeeds, also
// a second time; reads and writes after Close fail with ErrClosedPipe; there
// is no TCP address (LaneLocalAddr and LaneRemoteAddr give the lane's own).
// A write, and the "stream_close" of Close, wait for the lane's call lock
// like every request, but no longer than the write deadline (Close: 1 s),
// so an unanswered poll ahead of them never holds them past it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/mobilelane/lane_queue.h"
#include "companion/cspcarrier/conn.h"

namespace mobilelane {

class stdioMobileProductLane;

// The detail of the stream's timeout: it reports a timeout and a temporary
// condition. Find it with base::As<timeoutError>; base::Is(err,
// cspcarrier::ErrIOTimeout) holds too.
class timeoutError : public base::ErrorDetail {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const { return true; }
  bool Temporary() const { return true; }
};
base::Error ErrStreamTimeout();

// True when `text` is 1 or more characters of unpadded base64url (zero
// unused bits) of at most `maxBytes` bytes: what a "stream_data" chunk must
// be. Checked without decoding.
bool ValidBase64urlChunk(std::string_view text, std::size_t maxBytes);

// "mobile-product-lane" addresses: the stream's local one is "target", its
// remote one "mobile".
struct mobileProductLaneAddr {
  std::string text;
  std::string_view Network() const { return "mobile-product-lane"; }
  std::string_view String() const { return text; }
};

class mobileProductStream : public cspcarrier::Conn,
                            public std::enable_shared_from_this<mobileProductStream> {
 public:
  mobileProductStream(std::weak_ptr<stdioMobileProductLane> lane, std::string id,
                      std::string handoverAttempt);
  ~mobileProductStream() override = default;

  const std::string& ID() const { return id_; }
  // A lane token from the opening command, or empty.
  const std::string& HandoverAttempt() const { return handoverAttempt_; }

  base::IOResult Read(base::MutableByteView buf) override;
  base::IOResult Write(base::ByteView data) override;
  // Sends "stream_close" (allowing 1 second), retires the stream and ends
  // its reads with ErrClosedPipe. Once; always succeeds.
  base::Error Close() override;
  // A lane stream has no half-close of its own.
  base::Error CloseWrite() override { return cspcarrier::ErrCloseWriteUnsupported; }

  // Lane streams have no TCP address: both are the invalid address; the
  // lane's own addresses are below.
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  mobileProductLaneAddr LaneLocalAddr() const { return {"target"}; }
  mobileProductLaneAddr LaneRemoteAddr() const { return {"mobile"}; }

  // Store the deadline; always succeed.
  base::Error SetDeadline(cspcarrier::Deadline t) override;
  base::Error SetReadDeadline(cspcarrier::Deadline t) override;
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override;

 private:
  friend class stdioMobileProductLane;

  // A data packet keeps its checked base64url text; the reader decodes it,
  // so the decoding stays off the task that handles the lane's commands.
  struct packet {
    std::string text;
    base::Error err;
  };

  // Under the lane's lock (the stream's own lock is taken inside).
  base::Error deliver(std::string_view kind, std::uint64_t sequence, std::string_view data);
  void finish(base::Error err);
  std::uint64_t inSequence();

  const std::weak_ptr<stdioMobileProductLane> lane_;
  const std::string id_;
  const std::string handoverAttempt_;

  std::mutex readMu_;  // one reader at a time
  std::mutex mu_;
  // Guarded by mu_.
  base::Bytes readBuffer_;  // the current packet, decoded
  std::size_t readOffset_ = 0;
  std::uint64_t inSequence_ = 0;
  std::uint64_t outSequence_ = 0;
  cspcarrier::Deadline readUntil_;
  cspcarrier::Deadline writeUntil_;
  bool closed_ = false;
  base::Error terminal_;

  LaneQueue<packet> packets_{16};
  std::once_flag once_;
};

}  // namespace mobilelane
