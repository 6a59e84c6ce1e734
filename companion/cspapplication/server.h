// Server: serves one committed login channel of the application protocol.
//
// Tasks of one server:
//   reader     the caller of Serve: takes a ledger reservation, reads one frame
//              0x36, opens it, decodes an envelope (or a bulk message), admits
//              the request against the channel's binding and the ledger, and
//              starts its dispatch task; it alone opens records.
//   dispatch   one task per admitted request, on a reused thread or a new
//              one (a call may wait for a local prompt or a core call, so no
//              fixed pool: see dispatch_threads.h), which runs the service,
//              checks its answer and queues the response.
//   writer     the writer role: encodes, seals and writes outbound frames, one
//              holder at a time and in queue order, so records leave with
//              consecutive sequence numbers in wire order. The writer task
//              holds it for what the reader and bulk senders queue; a dispatch
//              task that finds the role free once its dispatch has released
//              its effect lease and preparation takes it and writes its own
//              answer (and whatever queues meanwhile) without a hand-off.
//   watcher    context-end callbacks that fail the server from a worker.
//   drain      during a drain, waits for the dispatches and then the writes.
//
// States: constructed -> serving (Serve) -> draining (BeginDrain, optional)
// -> failed (fail ran, done raised). Nothing leaves the failed state. Serve
// returns the first failure recorded; ErrSessionEnded marks a normal end
// after a completed "session_end" call.
//
// Outcomes of a request: a wire error (the channel continues), a failed call
// document (continues), or the end of the channel (transport, record,
// envelope, binding, reused active identifier, call service failure, own
// service answers failing validation, call responses over 60000 bytes,
// ledger, queue and delivery failures).
//
// Response queue: every envelope answer holds a reservation (at most 17 per
// channel) or the channel's one control lease, so 17 envelope answers can be
// queued at once. Outbound bulk writes hold neither; SendBulk takes one of
// kBulkWriteSlots first (waiting for it), and the queue has room for
// 17 + kBulkWriteSlots, so inserting never waits and a healthy channel never
// finds it full.
//
// Locks: writeMu_ guards writeClosed_, the writer role and insertion; waitMu_
// guards the small flags the waits look at (done, terminal failure, drain,
// bulk slots) and is never held across I/O or a call out; errMu_ guards
// err_. The failure handling runs once (std::call_once).
//
//   auto server = cspapplication::NewServer(config);          // registers
//   base::Error end = (*server)->Serve(ctx);                   // blocks
//   (*server)->WaitOperations(); (*server)->WaitMedia();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/timer.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/cspapplication/bulk.h"
#include "companion/cspapplication/call.h"
#include "companion/cspapplication/dispatch_threads.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspapplication/ledger.h"
#include "companion/cspapplication/local_call.h"
#include "companion/cspapplication/media.h"
#include "companion/cspapplication/media_scope.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspapplication/response.h"
#include "companion/cspcarrier/conn.h"
#include "companion/csplogin/secure_channel.h"

namespace cspapplication {

inline const base::FixedError ErrSessionEnded{"Link application session ended normally"};
inline const base::FixedError ErrServerConfiguration{
    "Link application server configuration rejected"};
inline const base::FixedError ErrChannelHandleUnavailable{
    "Link application channel handle unavailable"};
inline const base::FixedError ErrServerRejected{"Link application server rejected"};
inline const base::FixedError ErrChannelClosed{"Link application channel closed"};
inline const base::FixedError ErrChannelClosedLocally{"Link application channel closed locally"};
inline const base::FixedError ErrBulkReceiveFailed{"Link application bulk receive failed"};
inline const base::FixedError ErrPeerRoleOrEnvelope{
    "Link application peer role or envelope rejected"};
inline const base::FixedError ErrBindingNotAuthoritative{
    "Link application binding is no longer authoritative"};
inline const base::FixedError ErrInnerOuterRequestID{"inner and outer request identifiers differ"};
inline const base::FixedError ErrActiveRequestReused{"active request identifier reused"};
inline const base::FixedError ErrDispositionRejected{"request accounting disposition rejected"};
inline const base::FixedError ErrBindingChangedBeforeDispatch{
    "Link application binding changed before dispatch"};
inline const base::FixedError ErrCallResponseInlineLimit{
    "post-dispatch call response exceeds inline limit"};
inline const base::FixedError ErrServiceResponseRejected{"application service response rejected"};
inline const base::FixedError ErrMediaPermitAuthority{"fresh Media permit authority unavailable"};
inline const base::FixedError ErrWriterIsClosed{"Link application response writer is closed"};
inline const base::FixedError ErrQueueInvariant{"Link application response queue invariant failed"};
inline const base::FixedError ErrWriterClosed{"Link application response writer closed"};
inline const base::FixedError ErrApplicationErrorProjection{
    "application error projection rejected"};
inline const base::FixedError ErrControlErrorProjection{
    "application control error projection rejected"};
inline const base::FixedError ErrDrainStopReader{"Link application drain could not stop Reader"};
inline const base::FixedError ErrPredecessorDrained{"Link application predecessor drained"};
inline const base::FixedError ErrPredecessorDrainDeadline{
    "Link application predecessor drain deadline reached"};
inline const base::FixedError ErrBulkSenderRejected{"Link application bulk sender rejected"};
inline const base::FixedError ErrBulkSenderClosed{"Link application bulk sender closed"};

// Envelope answers a channel can have queued: 17 reservations (one of them
// the registration's) and the control lease, never both at the limit.
inline constexpr std::size_t kEnvelopeAnswerSlots = 17;
// Outbound bulk writes queued at once; SendBulk waits for a slot.
inline constexpr std::size_t kBulkWriteSlots = 4;
inline constexpr std::size_t kResponseQueueSlots = kEnvelopeAnswerSlots + kBulkWriteSlots;

// Failed-call codes, carried inside failed call documents.
inline constexpr std::string_view kOperationUnavailableCode = "OPERATION_UNAVAILABLE";
inline constexpr std::string_view kOperationUnavailableMessage = "Operation is unavailable.";
inline constexpr std::string_view kCallInvalidCode = "CALL_INVALID";
inline constexpr std::string_view kCallInvalidMessage = "Call was rejected.";
inline constexpr std::string_view kActionDeniedCode = "ACTION_DENIED";
inline constexpr std::string_view kActionDeniedMessage =
    "Local action approval was not granted; the call was not executed.";
inline constexpr std::string_view kSessionEndOperation = "session_end";

// --- Optional roles of a Dispatcher, found by dynamic_cast when used. ---

// An effect that must happen exactly when a response reaches the wire.
class ResponseDeliveryCommit {
 public:
  virtual ~ResponseDeliveryCommit() = default;
  virtual void Abort() = 0;
  virtual base::Error Commit() = 0;
};

class ResponseDeliveryPreparer {
 public:
  virtual ~ResponseDeliveryPreparer() = default;
  // No commit (nullptr) and no error when nothing needs delivery.
  virtual base::Result<std::shared_ptr<ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, const InternalCall& call, base::ByteView response) = 0;
};

class ChannelLifecycleObserver {
 public:
  virtual ~ChannelLifecycleObserver() = default;
  virtual void ChannelClosed(const BindingSnapshot& binding) = 0;
};

// --- Handlers of methods 4 to 7; an absent one makes its method unavailable.
using MediaPermitHandler = std::function<base::Result<base::Bytes>(
    const base::Context&, const ChannelKey&, base::ByteView)>;
using MediaSignalHandler = std::function<base::Result<base::Bytes>(
    const base::Context&, const ChannelKey&, const MediaSignalRequest&)>;
using RegistrySetupHandler = std::function<base::Result<base::Bytes>(
    const base::Context&, const ChannelKey&, const RegistrySetupRequest&)>;
using RuntimeLeaseHandler = std::function<base::Result<base::Bytes>(
    const base::Context&, const ChannelKey&, const RuntimeLeaseRequest&)>;

using TimeSource = std::function<base::WallTime()>;

// Checks a document against one definition of the agent contracts ("discovery"
// and "catalog_document" here); the agent operation package provides it, which
// itself reads this package's JSON, so the server takes it as a function.
using ContractValidator =
    std::function<base::Error(std::string_view definition, std::string_view document)>;

// The supervisor's snapshot in the application layer's form.
BindingSnapshot ApplicationSnapshot(const attachsupervisor::BindingSnapshot& snapshot);

// True only when `current` is valid at `now` and both snapshots name the same
// attachment, grant version, consent and grant hashes (compared in constant
// time), boot, slot and generation. The expiry is not compared and the
// reference is not validated.
bool SameBindingSnapshot(base::WallTime now, const BindingSnapshot& current,
                         const BindingSnapshot& reference);

struct ApplicationServerConfig {
  std::shared_ptr<cspcarrier::Conn> Connection;
  std::shared_ptr<csplogin::SecureChannel> Secure;
  std::shared_ptr<ResourceLedger> Ledger;
  cspapplication::ChannelKey ChannelKey;
  std::shared_ptr<cspapplication::Dispatcher> Dispatcher;
  std::shared_ptr<attachsupervisor::BindingResolver> Resolver;
  // Required: the check of discovery and catalog answers.
  ContractValidator Contracts;
  MediaPermitHandler MediaPermit;
  MediaSignalHandler MediaSignal;
  RegistrySetupHandler RegistrySetup;
  RuntimeLeaseHandler RuntimeLease;
  std::shared_ptr<cspapplication::BulkReceiver> BulkReceiver;
  std::optional<base::Context> Context;
  TimeSource Now;       // default: the system wall clock
  TimeSource MediaNow;  // default: Now
  // The bulk codec; without one no plaintext is taken as a bulk message and
  // SendBulk refuses every message.
  std::shared_ptr<BulkCodec> Bulk;
  // The clock of the drain timer; default the system continuous clock.
  base::ContinuousClock* Clock = nullptr;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Errors: ErrServerConfiguration, ErrChannelHandleUnavailable (the handle
  // is closed), the ledger's registration failure.
  static base::Result<std::shared_ptr<Server>> New(ApplicationServerConfig config);

  // Serves until the channel ends; the recorded failure, never empty.
  // ErrServerRejected for a second call. It returns once the writer task has
  // ended and no task holds the writer role (a dispatch task that writes in
  // the writer task's place has finished its write and its delivery).
  base::Error Serve(const base::Context& ctx);

  void Close();
  // Stops reading and ends the channel once its in-flight work is done or at
  // `deadline`, the earliest of every call; the zero time does nothing.
  // Returns at once and never calls the resolver: the supervisor calls it
  // under its own locks. When the reader cannot be stopped (the connection
  // refuses the read deadline), the channel fails with ErrDrainStopReader on
  // a shared worker.
  void BeginDrain(base::WallTime deadline);
  // Sends one bulk message and waits until it is written or has failed.
  // None of its failures ends the channel.
  base::Error SendBulk(const base::Context& ctx, const BulkMessage& message);
  // Queues one bulk message as SendBulk does (waiting only for one of
  // kBulkWriteSlots) and answers without waiting for its write: the slot
  // gets the write's result exactly once, no error once it was written. A
  // failure before anything was queued is answered as SendBulk answers it.
  base::Result<std::shared_ptr<base::OneSlot<base::Error>>> QueueBulk(const base::Context& ctx,
                                                                      BulkMessage message);
  // Waits until every dispatch task has ended, with the writes it took on.
  void WaitOperations();
  // The media scope's closing result; ErrMediaScopeNotEnded while open.
  base::Error WaitMedia();
  const cspapplication::ChannelKey& ChannelKey() const { return channelKey_; }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  struct serverWrite {
    Message message;
    std::optional<BulkMessage> bulk;
    std::shared_ptr<ResponseLease> lease;
    std::shared_ptr<ResponseDeliveryCommit> delivery;
    std::shared_ptr<base::OneSlot<base::Error>> result;
    bool terminal = false;
    bool terminalCandidate = false;
    bool bulkSlot = false;  // holds one of kBulkWriteSlots
  };

 private:
  Server() = default;
  struct dispatchJob;

  // Reading side.
  base::Error readLoop();
  base::Error accept(std::shared_ptr<Reservation> reservation, Message message);
  void dispatch(std::shared_ptr<dispatchJob> job);
  base::Error runDispatch(dispatchJob& job, base::Context& execution);
  base::Error revalidate(const base::Context& ctx, base::WallTime now);
  base::Error receiveBulk(base::SecretBytes& plaintext);

  // Output side.
  // writeAfter: the writer task is not woken; the caller, a dispatch task,
  // calls writeIfIdle once its dispatch has let go of what it held (the
  // reader never blocks on a write).
  base::Error queue(serverWrite write, bool writeAfter = false);
  // Writes the queue when no task is writing it.
  void writeIfIdle();
  base::Error queueApplicationError(std::shared_ptr<ResponseLease> lease, std::string_view code,
                                    const Message& request);
  base::Error queueControlError(std::string_view code, const Message& request);
  base::Error queueCallFailureCandidate(std::shared_ptr<ResponseLease> lease, std::string_view code,
                                        std::string_view message, bool terminalCandidate,
                                        const Message& request);
  void writeLoop();
  // Writes the queue until it is empty or the channel ends, with the writer
  // role taken; returns with `lock` released and the role given back, false
  // once the channel has ended.
  bool writeQueued(std::unique_lock<std::mutex>& lock);
  base::Error writeOne(serverWrite& write);
  void finishWrite(serverWrite& write, base::Error failure);
  void releaseWrite(serverWrite& write);
  void drainWrites();
  void fail(base::Error failure);
  void finishDrain(base::Error end);
  void releaseBulkSlot();
  bool doneLocked() const { return done_; }

  // Configuration.
  std::shared_ptr<cspcarrier::Conn> connection_;
  std::shared_ptr<csplogin::SecureChannel> secure_;
  std::shared_ptr<ResourceLedger> ledger_;
  cspapplication::ChannelKey channelKey_;
  BindingSnapshot binding_;
  std::shared_ptr<Dispatcher> dispatcher_;
  ContractValidator contracts_;
  MediaPermitHandler mediaPermit_;
  MediaSignalHandler mediaSignal_;
  RegistrySetupHandler registrySetup_;
  RuntimeLeaseHandler runtimeLease_;
  TimeSource mediaNow_;
  std::shared_ptr<BulkReceiver> bulkReceiver_;
  std::shared_ptr<BulkCodec> bulk_;
  std::shared_ptr<attachsupervisor::BindingResolver> resolver_;
  base::Context operationCtx_;
  TimeSource now_;
  base::ContinuousClock* clock_ = nullptr;
  base::Context context_;
  base::CancelFunc cancel_;
  // The reader's waits (a reservation, the control lease): a child of
  // context_ that a drain also ends, so a reader held up by a full window
  // stops and the drain's deadline runs.
  base::Context readCtx_;
  base::CancelFunc stopReading_;
  std::shared_ptr<mediaScopeRegistry> mediaScopes_;

  std::atomic<bool> started_{false};
  base::WaitGroup workers_;
  // Held apart from the server: a task counts itself out only after it has
  // let go of the server, so an owner that waits for the count and then lets
  // go of its own hold never leaves the server's end to that task's thread.
  std::shared_ptr<base::WaitGroup> dispatches_ = std::make_shared<base::WaitGroup>();
  std::shared_ptr<base::WaitGroup> pending_ = std::make_shared<base::WaitGroup>();
  // Room for every task a full window of reservations can run, and as many
  // again that have answered and are on their way back to park.
  dispatchThreads dispatchThreads_{static_cast<std::size_t>(2 * kChannelReservations)};

  std::mutex writeMu_;
  std::condition_variable writeCv_;
  std::deque<serverWrite> writes_;
  bool writeClosed_ = false;
  bool writing_ = false;                  // a task holds the writer role
  std::condition_variable writerFreeCv_;  // the writer role was let go

  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool done_ = false;
  bool terminalFailed_ = false;
  bool drainTimerFired_ = false;
  bool drained_ = false;
  std::size_t bulkSlotsUsed_ = 0;
  base::Signal doneSignal_;

  std::once_flag once_;
  std::mutex errMu_;
  base::Error err_;

  std::atomic<bool> draining_{false};
  std::atomic<std::int64_t> drainUntil_{0};
  std::atomic<bool> terminalPending_{false};
  base::ContextCallback watchServer_;
  base::ContextCallback watchServe_;
};

// Server::New.
inline base::Result<std::shared_ptr<Server>> NewServer(ApplicationServerConfig config) {
  return Server::New(std::move(config));
}

}  // namespace cspapplication
