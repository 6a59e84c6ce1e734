// The Mobile product lane: the only channel between the `mobile-product-host`
// command and the parent process that starts it, over the command's standard
// streams. Every message is one JSON object on one line.
//
// The companion always asks: it writes one request line at a time and the
// parent answers each with one response line, which may carry one command
// (stream events, detach controls, invitation requests, the owner's close).
// Unsolicited local action lines come from the parent's window. A poll,
// repeated 50 ms after each poll answer, gives the parent its chance to send
// a command.
//
// States:
//   open          after construction: everything works.
//   owner closed  after the command "mobile_owner_closed": only "poll",
//                 "request_local_end" and the two local consents still go
//                 out; streams are finished; AcceptMobileLogin and
//                 ReceiveDetachControl give errMobileOwnerEnded.
//   closed        after the shutdown (Close, a read or write failure, any
//                 lane error): calls fail with "Mobile product lane
//                 unavailable"; waiting calls, stream reads and the other
//                 waits receive the shutdown's error.
//
// Tasks: the read task (responses, local actions) and the poll task start
// in the constructor; every other operation runs on its caller's task and
// commands are handled on the task of the call whose response carried them.
// Locks, outermost first: the call lock (held until a request's answer), the
// write lock, the state lock, a stream's own lock. The state lock is never
// held while waiting; hand-overs into queues never wait (a full queue is an
// error or "busy"); only the poll task blocks, on LocalActions, until the
// lane ends. Every pause (the poll's 50 ms, the consent and claim waits) runs
// on its caller's task against the lane's clock.
//
// Lifetime: the read task reads until the input ends or fails. Destroying
// the lane closes it and joins both tasks, so the caller ends the input (the
// parent's side of the pipe) first; a process keeps its lane until it exits.
//
//   auto lane = mobilelane::newStdioMobileProductLane(
//       std::make_unique<StdinReader>(), std::make_unique<StdoutWriter>(),
//       sessionID, epoch, {});
//   auto stream = (*lane)->AcceptMobileLogin(ctx);   // a login connection
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"
#include "companion/cmd/qs-companion/mobilelane/call_lock.h"
#include "companion/cmd/qs-companion/mobilelane/lane_ids.h"
#include "companion/cmd/qs-companion/mobilelane/lane_queue.h"
#include "companion/cmd/qs-companion/mobilelane/line_io.h"
#include "companion/cmd/qs-companion/mobilelane/presentation_mailbox.h"
#include "companion/cmd/qs-companion/mobilelane/prompt_encoding.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspwire/json.h"
#include "companion/cspwormhole/time.h"

namespace cspsessionhosts {
struct JoinConsentPrompt;
struct LoginConsentPrompt;
}  // namespace cspsessionhosts

namespace mobilelane {

class mobileProductStream;

// ---- Bounds -----------------------------------------------------------------
inline constexpr std::size_t kMaxLineBytes = 524288;
inline constexpr std::size_t kReadBufferBytes = kMaxLineBytes + 1;
inline constexpr std::size_t kWriteBufferBytes = 65536;
inline constexpr std::size_t kMaxPayloadBytes = 393216;
inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::size_t kMaxAbandoned = 1024;
inline constexpr std::size_t kMaxChunkBytes = 262144;
inline constexpr std::size_t kMaxOpenStreams = 2;
inline constexpr std::size_t kRememberedStreams = 128;
inline constexpr std::size_t kStreamPackets = 16;

// ---- Errors -----------------------------------------------------------------
// The one value the lane returns once the Mobile owner has ended; recognise
// it with base::Is, also when wrapped.
inline const base::FixedError errMobileOwnerEnded{"Mobile product owner has ended"};
// Close, and the lane's failure when the shutdown left none of its own.
inline const base::Error& ErrClosedPipe = cspcarrier::ErrClosedPipe;

inline const base::FixedError ErrLaneConfiguration{"Mobile product lane configuration rejected"};
inline const base::FixedError ErrRequestRejected{"Mobile product lane request rejected"};
inline const base::FixedError ErrLaneUnavailable{"Mobile product lane unavailable"};
inline const base::FixedError ErrPeerRejected{"Mobile product lane peer rejected request"};
inline const base::FixedError ErrOutputBounds{"Mobile product lane output exceeds bounds"};
inline const base::FixedError ErrInputBounds{"Mobile product lane input exceeds bounds"};
inline const base::FixedError ErrBinding{"Mobile product lane binding rejected"};
inline const base::FixedError ErrSequence{"Mobile product lane sequence rejected"};
inline const base::FixedError ErrCorrelation{"Mobile product lane response correlation rejected"};
inline const base::FixedError ErrAbandonedLimit{
    "Mobile product lane abandoned request limit exceeded"};
inline const base::FixedError ErrLocalControl{"local Companion control rejected"};
// Command handler texts; a failing command ends the lane with
// "Mobile product lane command rejected: <text>".
inline const base::FixedError ErrCommandIdentity{"Mobile product command identity rejected"};
inline const base::FixedError ErrOwnerAlreadyClosed{"Mobile product owner is already closed"};
inline const base::FixedError ErrUnknownEvent{"unknown Mobile product lane event"};
inline const base::FixedError ErrOwnerCloseRejected{"Mobile product owner close rejected"};
inline constexpr std::string_view kCommandRejectedText = "Mobile product lane command rejected";

// Stream command texts.
inline const base::FixedError ErrStreamOpen{"stream open rejected"};
inline const base::FixedError ErrStreamHandover{"stream handover attempt rejected"};
inline const base::FixedError ErrStreamCapacity{"stream capacity rejected"};
inline const base::FixedError ErrStreamQueueFull{"stream queue full"};
inline const base::FixedError ErrStreamEvent{"stream event rejected"};
inline const base::FixedError ErrStreamSequence{"stream sequence rejected"};
inline const base::FixedError ErrStreamReset{"stream reset rejected"};
inline const base::FixedError ErrStreamHalfClose{"stream half-close rejected"};
inline const base::FixedError ErrEmptyChunk{"empty stream chunk rejected"};
inline const base::FixedError ErrChunk{"stream chunk rejected"};
inline const base::FixedError ErrBackpressure{"stream backpressure exceeded"};
inline const base::FixedError ErrLoginLaneClosed{"Mobile product Login lane closed"};

// Request texts.
inline const base::FixedError ErrPublication{"Mobile product ConnectionInfo publication rejected"};
inline const base::FixedError ErrLocalEndReason{"Mobile Companion local end reason rejected"};
inline const base::FixedError ErrHandoverMetadata{"Mobile handover Login metadata rejected"};
inline const base::FixedError ErrLocalJoinUnavailable{"local Companion Join unavailable"};
inline const base::FixedError ErrLocalLoginUnavailable{"local Companion Login unavailable"};
inline const base::FixedError ErrCleanupRequest{"Mobile product cleanup request rejected"};
inline const base::FixedError ErrSourceProof{"Mobile source proof rejected"};
inline const base::FixedError ErrSourceProofWait{"Mobile source proof wait rejected"};
inline const base::FixedError ErrDetachResponse{"Mobile product detach response rejected"};
inline const base::FixedError ErrInvitationReply{"Mobile direct invitation reply rejected"};
inline const base::FixedError ErrWindowUnavailable{"Mobile window unavailable"};
inline const base::FixedError ErrJoinDecision{"Mobile product Join decision rejected"};
inline const base::FixedError ErrLoginDecision{"Mobile product Login decision rejected"};
inline const base::FixedError ErrConsentStatus{"Mobile product consent status rejected"};
inline const base::FixedError ErrConsentDecision{"Mobile product consent decision rejected"};
inline const base::FixedError ErrConsentState{"Mobile product consent state rejected"};
inline const base::FixedError ErrConsentLaneClosed{"Mobile product consent lane closed"};
inline constexpr std::string_view kConsentWaitEndedText = "Mobile product consent wait ended";
inline const base::FixedError ErrLocalJoinDecision{"local Companion Join decision rejected"};
inline const base::FixedError ErrLocalLoginDecision{"local Companion Login decision rejected"};
inline const base::FixedError ErrDetachControl{"detach control rejected"};
inline const base::FixedError ErrDetachQueueFull{"detach queue full"};
inline const base::FixedError ErrInvitationRequest{"direct invitation request rejected"};
inline const base::FixedError ErrInvitationQueueFull{"direct invitation request queue full"};
inline const base::FixedError ErrLocalAction{"local display action rejected"};
inline const base::FixedError ErrLocalActionSequence{"local display action sequence rejected"};

// ---- Wire records -------------------------------------------------------------
struct mobileProductLaneCommand {
  std::string CommandID;
  std::string Kind;
  std::string CorrelationID;
  std::string StreamID;
  std::uint64_t StreamSequence = 0;
  cspwire::JSONRaw Payload;
  std::string Data;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&mobileProductLaneCommand::CommandID>("command_id"),
        JSONMember<&mobileProductLaneCommand::Kind>("kind"),
        JSONMember<&mobileProductLaneCommand::CorrelationID>("correlation_id"),
        JSONMember<&mobileProductLaneCommand::StreamID>("stream_id"),
        JSONMember<&mobileProductLaneCommand::StreamSequence>("stream_sequence"),
        JSONMember<&mobileProductLaneCommand::Payload>("payload"),
        JSONMember<&mobileProductLaneCommand::Data>("data"));
  }
};

struct mobileProductLaneResponse {
  std::int64_t Version = 0;
  std::string Type;
  std::string SessionID;
  std::string ControlEpoch;
  std::string RequestID;
  std::uint64_t Sequence = 0;
  bool OK = false;
  cspwire::JSONRaw Result;
  std::optional<mobileProductLaneCommand> Command;
  std::int64_t RetryAfterMS = 0;
  std::string Error;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&mobileProductLaneResponse::Version>("version"),
        JSONMember<&mobileProductLaneResponse::Type>("type"),
        JSONMember<&mobileProductLaneResponse::SessionID>("session_id"),
        JSONMember<&mobileProductLaneResponse::ControlEpoch>("control_epoch"),
        JSONMember<&mobileProductLaneResponse::RequestID>("request_id"),
        JSONMember<&mobileProductLaneResponse::Sequence>("sequence"),
        JSONMember<&mobileProductLaneResponse::OK>("ok"),
        JSONMember<&mobileProductLaneResponse::Result>("result"),
        JSONMember<&mobileProductLaneResponse::Command>("command"),
        JSONMember<&mobileProductLaneResponse::RetryAfterMS>("retry_after_ms"),
        JSONMember<&mobileProductLaneResponse::Error>("error"));
  }
};

// Reads one response line (without its line feed) exactly: the strict
// reader, unknown members refused, names matched ignoring letter case, with
// a value budget that fits the longest line. ErrBinding on any refusal.
base::Error DecodeLaneResponse(std::string_view line, mobileProductLaneResponse& out);

// What the parent's local window is told about the connection lifecycle.
struct MobileLocalLifecycleView {
  std::uint64_t AdmissionGeneration = 0;
  std::int64_t Active = 0;
  bool Parked = false;
  bool Ended = false;
  bool Seen = false;
};

// The connection lifecycle whose view the lane reports. View() is called
// under the lane's state lock, so it takes only a lock of its own.
class MobileLocalLifecycle {
 public:
  virtual ~MobileLocalLifecycle() = default;
  virtual MobileLocalLifecycleView View() const = 0;
};

// A local action the serve loop applies.
struct mobileLocalAction {
  std::int64_t Version = 0;
  std::string Type;
  std::string SessionID;
  std::string ControlEpoch;
  std::uint64_t Sequence = 0;
  std::string RequestID;
  std::string Kind;
  std::uint64_t ExpectedAdmissionGeneration = 0;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&mobileLocalAction::Version>("version"),
                                JSONMember<&mobileLocalAction::Type>("type"),
                                JSONMember<&mobileLocalAction::SessionID>("session_id"),
                                JSONMember<&mobileLocalAction::ControlEpoch>("control_epoch"),
                                JSONMember<&mobileLocalAction::Sequence>("sequence"),
                                JSONMember<&mobileLocalAction::RequestID>("request_id"),
                                JSONMember<&mobileLocalAction::Kind>("kind"),
                                JSONMember<&mobileLocalAction::ExpectedAdmissionGeneration>(
                                    "expected_admission_generation"));
  }
};

// The first two checks of a local action line, without the lane's state:
// the eight-member scan, then the exact decode. ErrLocalAction on refusal.
base::Result<mobileLocalAction> ScanLocalAction(std::string_view line);

// ---- Records of the operations -------------------------------------------------
// The prompts the lane forwards, written by the runtime's prompt JSON.
using JoinPrompt = cspsessionhosts::JoinConsentPrompt;
using LoginPrompt = cspsessionhosts::LoginConsentPrompt;

struct MobileProductJoinDecision {
  std::string ComparedSAS;
  std::string Mechanism;
  bool Allow = false;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&MobileProductJoinDecision::ComparedSAS>("compared_sas"),
                                JSONMember<&MobileProductJoinDecision::Mechanism>("mechanism"),
                                JSONMember<&MobileProductJoinDecision::Allow>("allow"));
  }
};

struct MobileProductDetachControl {
  std::string CorrelationID;
  std::string Payload;
};

// ---- What the Mobile host uses of the lane ------------------------------------
// The lane as the Mobile host sees it (the lane implements it; hosts are
// tested against fakes of it). Each operation is the lane's, below.
class MobileProductControlLane {
 public:
  virtual ~MobileProductControlLane() = default;
  virtual base::Result<std::shared_ptr<mobileProductStream>> AcceptMobileLogin(
      const base::Context& ctx) = 0;
  virtual base::Result<std::string> DispatchControl(const base::Context& ctx,
                                                    std::string_view document) = 0;
  virtual LaneQueue<std::string>& InvitationRequests() = 0;
  virtual LaneQueue<std::string>& LocalActions() = 0;
  virtual base::Context MobileOwnerClosed() const = 0;
  virtual void OfferControllerPresentation(std::uint64_t version, std::string_view label,
                                           const std::optional<MobilePresentationCard>& card) = 0;
  virtual base::Error PublishAgentState(const base::Context& ctx, bool connected) = 0;
  virtual base::Error PublishConnectionInfo(const base::Context& ctx, base::ByteView connectionInfo,
                                            std::string_view copyText) = 0;
  virtual base::Result<MobileProductDetachControl> ReceiveDetachControl(
      const base::Context& ctx) = 0;
  virtual base::Error ReplyDetachControl(const base::Context& ctx, std::string_view correlationID,
                                         std::string_view response) = 0;
  virtual base::Error ReplyDirectInvitation(const base::Context& ctx,
                                            std::string_view correlationID, std::string_view code,
                                            cspwormhole::Time expiry, cspwormhole::Time now) = 0;
  virtual base::Result<MobileProductJoinDecision> RequestJoinConsent(const base::Context& ctx,
                                                                     const JoinPrompt& prompt) = 0;
  virtual base::Error RequestLocalEnd(const base::Context& ctx, std::string_view reason) = 0;
  virtual base::Result<MobileProductJoinDecision> RequestLocalJoinConsent(
      const base::Context& ctx, const JoinPrompt& prompt) = 0;
  virtual base::Result<bool> RequestLocalLoginConsent(const base::Context& ctx,
                                                      const LoginPrompt& prompt) = 0;
  virtual base::Result<bool> RequestLoginConsent(const base::Context& ctx,
                                                 const LoginPrompt& prompt) = 0;
  virtual base::Error RetireConnectionInfo(const base::Context& ctx) = 0;
};

// The handover Login consent, which the Mobile host looks for on a lane;
// the standard-stream lane offers it.
class MobileHandoverConsentLane {
 public:
  virtual ~MobileHandoverConsentLane() = default;
  virtual base::Result<bool> RequestHandoverLoginConsent(const base::Context& ctx,
                                                         std::string_view streamID,
                                                         std::string_view handoverAttempt,
                                                         const LoginPrompt& prompt) = 0;
};

// ---- The lane -------------------------------------------------------------------
struct LaneOptions {
  // The clock of every pause and deadline of the lane and its streams; the
  // system clock when none.
  base::ContinuousClock* clock = nullptr;
};

class stdioMobileProductLane : public MobileProductControlLane,
                               public MobileHandoverConsentLane,
                               public std::enable_shared_from_this<stdioMobileProductLane> {
 public:
  ~stdioMobileProductLane() override;
  stdioMobileProductLane(const stdioMobileProductLane&) = delete;
  stdioMobileProductLane& operator=(const stdioMobileProductLane&) = delete;

  // Ends the lane with "io: read/write on closed pipe"; later calls do
  // nothing.
  void Close();
  // For a closed lane its owner keeps until the process exits (the read task
  // ends only with the parent's side of standard input): its tasks run on
  // unjoined, and the lane must never be destroyed.
  void KeepTasksUntilExit();
  // Ends when the Mobile owner has closed (never before), and stays ended.
  base::Context MobileOwnerClosed() const override { return mobileDone_.ctx; }
  // Ends when the lane has shut down.
  base::Context Done() const { return done_.ctx; }
  // Local controls from polls: "status", "toggle", "resume".
  LaneQueue<std::string>& LocalActions() override { return localActions_; }

  // Sends one request and returns the response's result bytes (empty when
  // absent). Every operation below goes through it. Waits for the call lock
  // with ctx and the lane's end, and holds it until the answer. Errors that
  // fail only the call: ctx's own error (an ended ctx, one that ends while
  // another call holds the lock: nothing is sent, or one that ends while
  // waiting for the answer: the request is abandoned and its late answer
  // dropped), ErrRequestRejected (unknown operation, payload
  // over 393,216 bytes or no JSON), ErrLaneUnavailable, errMobileOwnerEnded,
  // ErrPeerRejected, ErrOutputBounds (the line's number is skipped). After a
  // shutdown, the shutdown's error; a command in the answer that fails its
  // handling ends the lane with "Mobile product lane command rejected: ...",
  // which the call returns too.
  base::Result<std::string> call(const base::Context& ctx, std::string_view operation,
                                 std::string_view payload, std::uint64_t streamSequence,
                                 std::string_view streamID, std::string_view data);

  // ---- Streams ----
  // The next stream the parent opened, as a login connection. Waits for the
  // first of the lane's end (its failure), the owner's close
  // (errMobileOwnerEnded), ctx's end (its error) and a stream.
  base::Result<std::shared_ptr<mobileProductStream>> AcceptMobileLogin(
      const base::Context& ctx) override;

  // ---- Publications ----
  base::Error PublishConnectionInfo(const base::Context& ctx, base::ByteView connectionInfo,
                                    std::string_view copyText) override;
  base::Error RetireConnectionInfo(const base::Context& ctx) override;
  base::Error PublishAgentState(const base::Context& ctx, bool connected) override;
  // "last_connection_ended", "first_connection_failed" or "parked_replaced".
  base::Error RequestLocalEnd(const base::Context& ctx, std::string_view reason) override;

  // ---- Consent on the phone ----
  // Each asks, then asks for the decision's status every second, without the
  // call lock in between, for 120 s in all (status calls included: one left
  // unanswered ends with the deadline's error).
  base::Result<MobileProductJoinDecision> RequestJoinConsent(const base::Context& ctx,
                                                             const JoinPrompt& prompt) override;
  base::Result<bool> RequestLoginConsent(const base::Context& ctx,
                                         const LoginPrompt& prompt) override;
  base::Result<bool> RequestHandoverLoginConsent(const base::Context& ctx,
                                                 std::string_view streamID,
                                                 std::string_view handoverAttempt,
                                                 const LoginPrompt& prompt) override;
  // ---- Consent on the parent's window (also after the owner closed) ----
  base::Result<MobileProductJoinDecision> RequestLocalJoinConsent(
      const base::Context& ctx, const JoinPrompt& prompt) override;
  base::Result<bool> RequestLocalLoginConsent(const base::Context& ctx,
                                              const LoginPrompt& prompt) override;

  // ---- Other callers ----
  // A control document of 1 to 65,536 bytes of JSON; the parent's result
  // unchanged.
  base::Result<std::string> DispatchControl(const base::Context& ctx,
                                            std::string_view document) override;
  // The final claim result unchanged, asking again every 100 ms while the
  // parent answers "pending".
  base::Result<std::string> ClaimMaintenanceSource(const base::Context& ctx,
                                                   std::string_view document);

  // ---- Commands from the parent ----
  base::Result<MobileProductDetachControl> ReceiveDetachControl(const base::Context& ctx) override;
  base::Error ReplyDetachControl(const base::Context& ctx, std::string_view correlationID,
                                 std::string_view response) override;
  LaneQueue<std::string>& InvitationRequests() override { return invitationRequests_; }
  base::Error ReplyDirectInvitation(const base::Context& ctx, std::string_view correlationID,
                                    std::string_view code, cspwormhole::Time expiry,
                                    cspwormhole::Time now) override;

  // ---- Local window ----
  // Binds the lifecycle whose view requests carry; once, before the serve
  // loop starts.
  void bindLocalLifecycle(std::shared_ptr<MobileLocalLifecycle> lifecycle);
  // Asks the parent to show its window: the next view's "show_sequence" is
  // one higher. ErrWindowUnavailable when closed or at the limit.
  base::Error showLocalWindow();
  // Records the outcome of a local action for the next view; an action
  // older than the last one answered is ignored.
  void finishLocalAction(std::string_view result, const mobileLocalAction& action);
  // Local actions accepted from the parent, for the serve loop.
  LaneQueue<mobileLocalAction>& LocalGUIActions() { return localGUIActions_; }

  // ---- Controller presentation ----
  // Queues a valid notice for the next poll, unless the lane or the owner
  // has ended. No result: invalid notices are dropped.
  void OfferControllerPresentation(std::uint64_t version, std::string_view label,
                                   const std::optional<MobilePresentationCard>& card) override;
  // The payload a "poll" carries: "{}" (white space around it allowed) takes
  // a waiting notice; anything else passes unchanged.
  std::string presentationPollPayload(std::string_view payload);

  std::string_view SessionID() const { return sessionID_; }
  std::string_view ControlEpoch() const { return controlEpoch_; }

 private:
  friend base::Result<std::shared_ptr<stdioMobileProductLane>> newStdioMobileProductLane(
      std::unique_ptr<base::Reader>, std::unique_ptr<base::Writer>, std::string_view,
      base::ByteView, LaneOptions);
  friend class mobileProductStream;

  struct laneResult {
    mobileProductLaneResponse response;
    base::Error err;
  };

  stdioMobileProductLane(std::unique_ptr<LineReader> reader, std::unique_ptr<BufferedWriter> writer,
                         std::string sessionID, std::string controlEpoch, LaneOptions options);
  void start();

  base::Error write(std::string_view requestID, std::string_view ackCommandID,
                    std::string_view operation, std::string_view payload, std::string_view streamID,
                    std::uint64_t streamSequence, std::string_view data);
  void readLoop();
  void pollLoop();
  base::Error acceptLine(std::string_view line, std::string_view text);
  base::Error acceptResponse(mobileProductLaneResponse response);
  void shutdown(base::Error err);
  base::Error laneFailureLocked() const;
  base::Error laneFailure();
  // Moves a pending request to the abandoned ones, under the state lock;
  // true when 1,024 are abandoned already (the caller then shuts the lane
  // down, outside the lock).
  bool abandonLocked(const std::string& requestID);

  base::Error handleCommand(const mobileProductLaneCommand& command);
  base::Error handleOwnerClosed(const mobileProductLaneCommand& command);
  base::Error handleStreamOpen(const mobileProductLaneCommand& command);
  base::Error handleStreamEvent(const mobileProductLaneCommand& command);
  base::Error handleDetachControl(const mobileProductLaneCommand& command);
  base::Error handleInvitationRequest(const mobileProductLaneCommand& command);

  // Streams' own steps under the lane's lock.
  void retireStream(const std::shared_ptr<mobileProductStream>& stream);
  void removeStream(const std::shared_ptr<mobileProductStream>& stream);

  std::optional<std::string> localViewLocked();
  base::Error acceptLocalAction(std::string_view line);

  base::Result<MobileProductJoinDecision> awaitMobileProductConsent(const base::Context& ctx,
                                                                    std::string_view token,
                                                                    bool comparisonRequired);
  base::Result<bool> requestLoginConsentPayload(const base::Context& ctx, std::string_view payload);

  // Waits `d` on the lane's clock: no error when it passed; the lane's
  // failure when the lane ended first; ctx.Err() when ctx did.
  base::Error pause(const base::Context& ctx, base::Duration d);

  const std::string sessionID_;
  const std::string controlEpoch_;
  LaneOptions options_;
  base::ContinuousClock& clock_;
  std::unique_ptr<LineReader> reader_;
  std::unique_ptr<BufferedWriter> writer_;

  CallLock callMu_;
  std::mutex writeMu_;
  std::mutex mu_;

  // Guarded by mu_.
  bool closed_ = false;
  base::Error closeErr_;
  std::uint64_t outSequence_ = 0;
  std::uint64_t inSequence_ = 0;
  std::uint64_t requestNumber_ = 0;
  std::string ackCommandID_;
  std::uint64_t commandNumber_ = 0;
  std::map<std::string, std::shared_ptr<LaneQueue<laneResult>>> pending_;
  std::set<std::string> abandoned_;
  std::map<std::string, std::shared_ptr<mobileProductStream>, std::less<>> streams_;
  std::map<std::string, std::uint64_t, std::less<>> closedStreams_;
  std::deque<std::string> closedOrder_;
  bool mobileClosed_ = false;
  std::shared_ptr<MobileLocalLifecycle> localLifecycle_;
  std::uint64_t localViewSequence_ = 0;
  std::uint64_t localShowSequence_ = 0;
  std::uint64_t localActionSequence_ = 0;
  std::uint64_t localAckSequence_ = 0;
  std::string localActionID_;
  std::string localActionResult_;

  base::CancelableContext done_;
  base::CancelableContext mobileDone_;
  std::once_flag shutdownOnce_;

  LaneQueue<std::string> localActions_{1};
  LaneQueue<mobileLocalAction> localGUIActions_{1};
  LaneQueue<std::shared_ptr<mobileProductStream>> logins_{2};
  LaneQueue<MobileProductDetachControl> detach_{8};
  LaneQueue<std::string> invitationRequests_{2};
  presentationMailbox presentationNotices_;

  std::thread readTask_;
  std::thread pollTask_;
};

// Makes the lane and starts its read and poll tasks. ErrLaneConfiguration
// when the reader or writer is missing, the session identifier is no lane
// identifier, or the epoch is not 32 bytes or all zero. A LineReader of at
// least 524,289 bytes and a BufferedWriter of at least 65,536 bytes are used
// as they are; other readers and writers are wrapped in one of those sizes.
base::Result<std::shared_ptr<stdioMobileProductLane>> newStdioMobileProductLane(
    std::unique_ptr<base::Reader> reader, std::unique_ptr<base::Writer> writer,
    std::string_view sessionID, base::ByteView controlEpoch, LaneOptions options = {});

}  // namespace mobilelane
