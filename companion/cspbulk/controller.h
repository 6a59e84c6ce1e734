// Controller: every bulk transfer of one application channel, both ways.
//
// Outgoing (the companion sends): a prepared file is either queued (Queue)
// until the peer's ready message starts it on a task of its own, or streamed
// at once (Stream); the peer's acknowledgement ends it. Incoming (the peer
// sends): ExpectIncoming registers the manifest with the receive store and a
// completion signal; the peer's open, chunks and finish go to the store; a
// verified file is handed to the verified-file callback and then
// acknowledged. Either side may cancel at any time. The controller is the
// channel's bulk receiver: ReceiveBulk takes every bulk message the peer
// sends, on the channel's reader thread, one at a time; any error it answers
// ends the whole channel.
//
// At most kMaxQueuedTransfers queued transfers are "prepared" or "active" at
// once; a queued transfer cancelled before its ready closes its source at
// once. A peer that never answers holds no more descriptors than that.
//
// Outgoing states:
//   (Queue) prepared --matching ready--> active --matching ack--> verified
//   (Stream)         active --stream fails--> failed (io_failed)
//   any --peer's cancel (same direction)--> cancelled (peer's code)
//   any --Cancel--> cancelled (given code)
// Release and Close remove a transfer in any state and end its Wait with the
// cancellation error. Incoming states live in the store.
//
// Late messages: a transfer this side ended (Cancel, Release, a verified file
// handed on or refused) may still have the peer's messages in flight. The
// ids of the last kRecentlyEndedTransfers such transfers are kept; their
// late open, chunk, finish, cancel, ready and ack messages (of the same
// direction) are dropped quietly instead of ending the channel. Ids never
// seen, and protocol breaches of live transfers (a second ready, an ack
// before the stream began), still end it.
//
// Locks: mu_ guards everything here and every outgoing transfer; the store's
// lock is taken inside it only by Cancel (store Status and Cancel). Sends,
// store calls, the verified-file callback and progress callbacks run outside
// mu_. Sending the acknowledgement or a cancel from ReceiveBulk blocks the
// reader until it was written.
//
// Threads: the channel reader (ReceiveBulk), agent calls (ExpectIncoming,
// Queue, Status, Cancel, Release), one stream task per queued transfer that
// became ready, callers of Stream and Wait, and the channel runtime (Close).
// The destructor closes the controller and waits for its stream tasks.
//
//   auto controller = cspbulk::NewController(store);
//   controller->BindSender(cspbulk::ServerSender(server));
//   controller->ExpectIncoming(manifest);          // an upload
//   auto [progress, err] = controller->Wait(ctx, manifest.TransferID);
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "companion/cspbulk/file_sender.h"
#include "companion/cspbulk/messages.h"
#include "companion/cspbulk/receive_store.h"

namespace cspbulk {

inline const base::FixedError ErrVerifiedReceiverRequired{"bulk verified receiver required"};
inline const base::FixedError ErrVerifiedReceiverSet{"bulk verified receiver already set"};
inline const base::FixedError ErrSenderRequired{"bulk sender required"};
inline const base::FixedError ErrSenderBound{"bulk sender already bound"};
inline const base::FixedError ErrClosedOrExists{
    "bulk controller closed or transfer already exists"};
inline const base::FixedError ErrControllerUnavailable{"bulk controller unavailable"};
inline const base::FixedError ErrControllerClosed{"bulk controller closed"};
inline const base::FixedError ErrAckRejected{"bulk acknowledgement rejected"};
inline const base::FixedError ErrReadinessRejected{"bulk readiness rejected"};
inline const base::FixedError ErrCancelDirection{"bulk cancellation direction rejected"};
inline const base::FixedError ErrAckSenderUnavailable{"bulk acknowledgement sender unavailable"};
inline const base::FixedError ErrQueuedSourceUnavailable{"bulk queued source unavailable"};
inline const base::FixedError ErrQueuedSourceRejected{"bulk queued source rejected"};
inline const base::FixedError ErrReadinessUnavailable{"bulk readiness unavailable"};
inline const base::FixedError ErrReadinessSenderUnavailable{"bulk readiness sender unavailable"};
inline const base::FixedError ErrStreamUnavailable{"bulk stream unavailable"};
inline const base::FixedError ErrOutboundRejected{"bulk outbound transfer rejected"};
inline const base::FixedError ErrWaitUnavailable{"bulk wait unavailable"};
inline const base::FixedError ErrCancellationRejected{"bulk cancellation rejected"};
inline const base::FixedError ErrCancellationSenderUnavailable{
    "bulk cancellation sender unavailable"};

// How many ended transfer ids are remembered for dropping late messages.
inline constexpr std::size_t kRecentlyEndedTransfers = 256;

// How many queued transfers may be "prepared" or "active" at once. Each holds
// its source open, and nothing but the peer's ready (or a cancel, Release or
// Close) ends one, so without a bound a peer that never answers could hold a
// descriptor per call for the channel's life.
inline constexpr std::size_t kMaxQueuedTransfers = 16;

inline const base::FixedError ErrIncomingEndedReceiverRequired{"bulk ended receiver required"};
inline const base::FixedError ErrIncomingEndedReceiverSet{"bulk ended receiver already set"};

// Told the id of an incoming transfer that ended without its verified file
// being handed on: the peer cancelled it, the store refused one of its
// messages, or its verified file could not be examined or was refused. Called
// on the channel's reader thread, outside every lock of the bulk package.
using IncomingEndedReceiver = std::function<void(const std::string& transferID)>;

// What Wait answers: the transfer's snapshot and its result.
struct WaitResult {
  Progress progress;
  base::Error err;
};

class Controller {
 public:
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller();

  // Once, before any ExpectIncoming. ErrVerifiedReceiverRequired,
  // ErrVerifiedReceiverSet (closed, already set, or incoming transfers exist).
  base::Error SetVerifiedReceiver(VerifiedReceiver receiver);
  // Once, before any ExpectIncoming. ErrIncomingEndedReceiverRequired,
  // ErrIncomingEndedReceiverSet (closed, already set, or incoming transfers
  // exist).
  base::Error SetIncomingEndedReceiver(IncomingEndedReceiver receiver);
  // Once. ErrSenderRequired, ErrSenderBound (closed or already bound).
  base::Error BindSender(SendFunc send);

  // Registers an upload: a completion signal, then the store's Expect (whose
  // error is answered, the signal removed again). ErrClosedOrExists.
  base::Error ExpectIncoming(const Manifest& manifest);

  // One message from the peer; an error ends the channel.
  base::Error ReceiveBulk(const base::Context& ctx, const Message& message);

  // Queues a download until the peer's ready message; sends nothing.
  // ErrQueuedSourceUnavailable (no file), ErrQueuedSourceRejected (closed, no
  // sender, id in use, or kMaxQueuedTransfers queued transfers "prepared" or
  // "active"; the file is closed).
  base::Error Queue(std::shared_ptr<PreparedFile> file, ProgressFunc report = {});

  // Asks the peer to start sending the manifest's file; registers nothing.
  // ErrReadinessUnavailable (invalid manifest), ErrReadinessSenderUnavailable.
  base::Error SendReady(const base::Context& ctx, const Manifest& manifest);

  // Sends the file at once and answers when the peer acknowledged it (no
  // error), the stream failed (its error) or ctx ended (its error).
  // ErrStreamUnavailable, ErrOutboundRejected (closed, no sender, id in use).
  base::Error Stream(const base::Context& ctx, std::shared_ptr<PreparedFile> file,
                     ProgressFunc report = {});

  // Waits for the end of an outgoing transfer (its snapshot and result) or of
  // an incoming one (then the store's Status). An incoming transfer ends when
  // the store refuses one of its messages, at a cancel, Cancel, Release or
  // Close, and once its verified file was handed on, refused, or (without a
  // verified-file callback) acknowledged. An ended ctx answers an empty
  // Progress and its error.
  WaitResult Wait(const base::Context& ctx, std::string_view transferID);

  // An outgoing transfer's snapshot (no path), else the store's Status.
  base::Result<Progress> Status(std::string_view transferID) const;
  base::Result<std::string> VerifiedPath(std::string_view transferID) const;

  // Cancels a transfer either way and tells the peer with `code`; a queued
  // transfer that never started closes its source, since nothing can start
  // it any more. An ended ctx still cancels here; the send answers for it.
  // ErrCancellationRejected (code outside the six),
  // ErrControllerClosed, ErrTransferUnavailable (unknown id),
  // ErrCancellationSenderUnavailable; else the send's result.
  base::Error Cancel(const base::Context& ctx, std::string_view transferID, std::string_view code);

  // Forgets a transfer either way (deleting an incoming one's files); tells
  // the peer nothing. ErrTransferUnavailable from the store for an unknown id.
  base::Error Release(std::string_view transferID);

  // Final: ends every outgoing transfer, fires every incoming signal, then
  // closes the store (deleting every receive file). Twice does nothing.
  base::Error Close();

 private:
  struct outboundTransfer {
    Manifest manifest;
    ReceiveState state;
    std::uint64_t bytes = 0;
    std::string errCode;
    std::shared_ptr<base::Signal> ack = std::make_shared<base::Signal>();
    std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();
    bool doneFired = false;
    base::CancelFunc cancel;
    std::shared_ptr<PreparedFile> source;
    ProgressFunc report;
    base::Error err;
  };
  using Outbound = std::shared_ptr<outboundTransfer>;

  // Counts the stream tasks so the destructor can wait for them; shared with
  // each task so the last one may finish after the controller is gone.
  struct tasks {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };

  friend std::shared_ptr<Controller> NewController(std::shared_ptr<ReceiveStore> store);
  explicit Controller(std::shared_ptr<ReceiveStore> store);

  static void fireDoneLocked(outboundTransfer& t, base::Error err);
  static Progress snapshotLocked(const outboundTransfer& t);
  void fireIncomingLocked(const std::string& id);
  void fireIncoming(const std::string& id);
  void rememberEndedLocked(const std::string& id, Direction direction);
  void rememberEnded(const std::string& id, Direction direction);
  bool recentlyEndedLocked(const std::string& id, Direction direction) const;
  void runQueued(Outbound t, base::Context ctx, SendFunc send);
  base::Error receiveIncoming(const base::Context& ctx, const Message& message, SendFunc send);
  void incomingEnded(const std::string& id);
  std::size_t queuedInProgressLocked() const;
  static std::shared_ptr<PreparedFile> unstartedSourceLocked(const outboundTransfer& t);

  mutable std::mutex mu_;
  const std::shared_ptr<ReceiveStore> receive_;
  SendFunc send_;
  std::map<std::string, Outbound, std::less<>> outbound_;
  std::map<std::string, std::shared_ptr<base::Signal>, std::less<>> incoming_;
  VerifiedReceiver verified_;
  IncomingEndedReceiver incomingEnded_;
  bool closed_ = false;
  std::map<std::string, Direction, std::less<>> ended_;
  std::deque<std::string> endedOrder_;
  std::shared_ptr<tasks> tasks_ = std::make_shared<tasks>();
};

// A controller over an open store, with no sender and no callback.
std::shared_ptr<Controller> NewController(std::shared_ptr<ReceiveStore> store);

}  // namespace cspbulk
