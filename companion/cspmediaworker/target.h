// Package cspmediaworker: the media signalling target.
//
// A controller on an application channel asks for media with "start",
// "stop" and "status" requests for a stream of kind "video" or "files". The
// Target keeps, per channel, a scope with one worker owner (package worker)
// and at most one stream per kind, each served by one stream sender process
// whose worker id in the owner is the kind. A start obtains an ICE
// participant from the request context's participant source (when the
// request names a media node or an ICE mode), starts the worker, sends it the
// "start" command with the controller's SDP offer, waits up to 30 s for the
// worker's answer and returns it. While a stream runs, its event loop tracks
// the connection state the worker reports and its renewal loop hands the
// worker fresh credentials ("ice") before the old ones lapse. A scope ends
// with its channel's context: its owner is closed, its tasks are waited for,
// and CloseScope (the channel's media scope owner operation) returns only
// after that.
//
// Stream states: "starting" -> "connected" / "failed" by the worker's
// "connection" events; any end of the event loop (queue closed, a bad event,
// a second answer, the stream's end) makes it "failed" and stops the worker.
// A failed stream stays until "stop" removes it, so a new "start" of its kind
// is refused until then; a failed start or renewal removes it at once.
//
// Every refusal is cspapplication::ErrMediaSignaling; causes are never passed
// on. Participant credentials, the encoded request, the "start" and "ice"
// commands and the answer bytes are wiped once used.
//
// Concurrency: Handle runs on many request tasks at once. Locks: the Target
// lock, then a scope's, then the owner's; the Target lock is never held while
// waiting. The scope lock is held while a worker starts (up to its start
// time) and while one is stopped; the start command, the answer wait and the
// renewals run without it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/attachsupervisor/application_binding.h"
#include "companion/cspapplication/media.h"
#include "companion/cspapplication/media_scope.h"
#include "mediaworker/continuous/owned_time.h"
#include "mediaworker/worker/worker.h"

namespace cspmediaworker {

inline constexpr std::size_t kMaxScopes = 16;
inline constexpr base::Duration kAnswerWait = std::chrono::seconds(30);
inline constexpr base::Duration kParticipantWait = std::chrono::seconds(30);
inline constexpr base::Duration kLongestLifetime = std::chrono::seconds(600);
inline constexpr base::Duration kRenewalRetry = std::chrono::seconds(5);
inline constexpr base::Duration kIceWrite = std::chrono::seconds(5);

// Run before each start and each credential renewal; an error refuses it.
using BeforeStart = std::function<base::Error()>;

struct targetScope;
struct targetStream;

class Target final : public cspapplication::MediaScopeOwner,
                     public std::enable_shared_from_this<Target> {
 public:
  // `spec` starts every stream's worker; `beforeStart` may be empty; the
  // waits (answer, participant, renewals, the workers' start and stop times)
  // run on `clock`.
  static std::shared_ptr<Target> New(worker::Spec spec, BeforeStart beforeStart,
                                     base::ContinuousClock& clock = base::SystemContinuousClock());

  // Answers one media signalling request of channel `key`: the encoded
  // MediaSignalResponse, or ErrMediaSignaling. Registers the Target as the
  // channel's media scope owner on ctx. "stop" and "status" of a kind without
  // a stream answer "stopped" and make no scope.
  base::Result<base::Bytes> Handle(const base::Context& ctx,
                                   const attachsupervisor::ChannelKey& key,
                                   const cspapplication::MediaSignalRequest& request);

  // With an ended ctx: waits until the channel's scope has ended (every
  // worker done). No scope: no error. ErrMediaSignaling for a live ctx, the
  // zero key or a scope of another cancellation.
  base::Error CloseScope(const base::Context& ctx,
                         const attachsupervisor::ChannelKey& key) override;

 private:
  Target(worker::Spec spec, BeforeStart beforeStart, base::ContinuousClock& clock)
      : spec_(std::move(spec)), beforeStart_(std::move(beforeStart)), clock_(clock) {}

  base::Result<std::shared_ptr<targetScope>> scope(const base::Context& ctx,
                                                   const attachsupervisor::ChannelKey& key,
                                                   bool create);
  void finishScope(const std::shared_ptr<targetScope>& scope,
                   const attachsupervisor::ChannelKey& key);
  base::Result<base::Bytes> start(const base::Context& ctx,
                                  const std::shared_ptr<targetScope>& scope,
                                  const cspapplication::MediaSignalRequest& request);
  void eventLoop(std::shared_ptr<targetScope> scope, std::shared_ptr<targetStream> stream,
                 std::shared_ptr<worker::EventQueue> events);
  void renewParticipant(std::shared_ptr<targetScope> scope, std::shared_ptr<targetStream> stream,
                        cspapplication::MediaParticipantSource source,
                        cspapplication::MediaSignalRequest request,
                        continuous::OwnedTimeAnchor anchor, base::Duration delay);
  // The stream failure step: removes the stream (if still the scope's) and
  // stops its worker.
  void failStream(targetScope& scope, const std::shared_ptr<targetStream>& stream);
  base::Error guard(const base::Context& streamCtx);

  std::mutex mu_;
  const worker::Spec spec_;
  const BeforeStart beforeStart_;
  base::ContinuousClock& clock_;
  std::map<attachsupervisor::ChannelKey::Array, std::shared_ptr<targetScope>> scopes_;
};

// The anchor handed to the worker at a renewal: the new anchor's continuous
// time and validity with the larger of its registry time and the previous
// anchor's carried forward on the continuous clock. ErrMediaSignaling unless
// both registry times are above 0, the previous continuous time is at least
// 0, the new one at least the previous, the new validity 1 s to 600 s, and
// the sums stay within int64.
base::Result<continuous::OwnedTimeAnchor> conservativeRenewalAnchor(
    const continuous::OwnedTimeAnchor& next, const continuous::OwnedTimeAnchor& previous);

}  // namespace cspmediaworker
