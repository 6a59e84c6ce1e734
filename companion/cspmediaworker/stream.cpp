#include <limits>
#include <thread>

#include "companion/cspmediaworker/target_internal.h"

namespace cspmediaworker {

using cspapplication::ErrMediaSignaling;

namespace {

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool validMediaNode(std::string_view node) {
  if (node.empty() || node.size() > 64 || !lowerOrDigit(node[0])) return false;
  for (char c : node)
    if (!lowerOrDigit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// The participant a request needs: none without "media_node" and "ice".
base::Result<std::optional<cspapplication::MediaParticipant>> acquireParticipant(
    const base::Context& ctx, const cspapplication::MediaParticipantSource& source,
    const cspapplication::MediaSignalRequest& r, base::ContinuousClock& clock) {
  if (r.MediaNode.empty() && r.ICE.empty()) return std::nullopt;
  if (!source || !ctx.CanEnd() || ctx.Done() || !validMediaNode(r.MediaNode) ||
      (r.ICE != "auto-udp" && r.ICE != "relay-udp" && r.ICE != "relay-tls"))
    return base::Fail(ErrMediaSignaling);
  auto limited = base::WithTimeout(ctx, kParticipantWait, clock);
  auto got = source(limited.ctx, r.MediaNode, r.ICE, base::ByteView(), kLongestLifetime);
  if (!got) {
    limited.cancel();
    return base::Fail(got.error());
  }
  const icehandoff::Participant& p = got->Participant;
  const bool ok = !limited.ctx.Done() && p.Mode == r.ICE && !p.Credentials.empty() &&
                  p.Credentials.size() <= icehandoff::kMaxCredentials && p.RootsPEM.empty() &&
                  got->RenewalDelay >= std::chrono::seconds(1) &&
                  got->RenewalDelay <= std::chrono::seconds(600) &&
                  credentialsNode(p.Credentials.view()) == r.MediaNode;
  limited.cancel();
  if (!ok) {
    got->Participant.Wipe();
    return base::Fail(ErrMediaSignaling);
  }
  return std::optional<cspapplication::MediaParticipant>(std::move(*got));
}

}  // namespace

base::Result<continuous::OwnedTimeAnchor> conservativeRenewalAnchor(
    const continuous::OwnedTimeAnchor& next, const continuous::OwnedTimeAnchor& previous) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (next.RegistryUnixNS <= 0 || previous.RegistryUnixNS <= 0 || previous.ContinuousNS < 0 ||
      next.ContinuousNS < previous.ContinuousNS ||
      next.ValidForNS < continuous::kMinOwnedValidity.count() ||
      next.ValidForNS > continuous::kMaxOwnedValidity.count())
    return base::Fail(ErrMediaSignaling);
  const std::int64_t elapsed = next.ContinuousNS - previous.ContinuousNS;
  if (previous.RegistryUnixNS > kMax - elapsed) return base::Fail(ErrMediaSignaling);
  const std::int64_t registry = std::max(next.RegistryUnixNS, previous.RegistryUnixNS + elapsed);
  if (registry > kMax - next.ValidForNS) return base::Fail(ErrMediaSignaling);
  return continuous::OwnedTimeAnchor{registry, next.ContinuousNS, next.ValidForNS};
}

base::Result<base::Bytes> Target::start(const base::Context& requestCtx,
                                        const std::shared_ptr<targetScope>& s,
                                        const cspapplication::MediaSignalRequest& request) {
  if (beforeStart_ && beforeStart_()) return base::Fail(ErrMediaSignaling);
  auto stream = std::make_shared<targetStream>();
  {
    std::lock_guard lock(s->mu);
    if (s->streams.contains(request.Kind) || s->ctx.Done()) return base::Fail(ErrMediaSignaling);
    stream->id = request.StreamID;
    auto child = base::WithCancel(s->ctx);
    stream->ctx = child.ctx;
    stream->cancel = child.cancel;
    s->streams.emplace(request.Kind, stream);
  }
  const auto fail = [&] {
    failStream(*s, stream);
    return base::Fail(ErrMediaSignaling);
  };

  const cspapplication::MediaParticipantSource source =
      cspapplication::MediaParticipantSourceFromContext(requestCtx);
  auto participant = acquireParticipant(stream->ctx, source, request, clock_);
  if (!participant) return fail();
  // The credentials are wiped on every way out of the start.
  struct wiper {
    std::optional<cspapplication::MediaParticipant>& p;
    ~wiper() {
      if (p) p->Participant.Wipe();
    }
  } wipeParticipant{*participant};
  const bool withParticipant = participant->has_value();

  std::shared_ptr<worker::EventQueue> events;
  bool started = false;
  {
    std::lock_guard lock(s->mu);
    auto it = s->streams.find(request.Kind);
    if (it != s->streams.end() && it->second == stream && !stream->ctx.Done() &&
        !(withParticipant && beforeStart_ && beforeStart_()) &&
        !s->owner->Start(stream->ctx, request.Kind, spec_)) {
      auto status = s->owner->Status(request.Kind);
      events = s->owner->Events(request.Kind);
      if (status && events) {
        stream->generation = status->Generation;
        started = true;
      }
    }
  }
  if (!started) return fail();

  (void)s->tasks.Add(1);
  // Long-lived: a thread of its own for the stream's lifetime.
  std::thread([self = shared_from_this(), s, stream, events] {
    self->eventLoop(s, stream, events);
  }).detach();

  std::optional<cspapplication::MediaFileRoots> roots;
  if (request.Kind == "files") {
    auto [found, valid] = cspapplication::MediaFileRootsFromContext(requestCtx);
    if (valid) roots = std::move(found);
  }
  std::string command =
      encodeStartCommand(request, withParticipant ? &(*participant)->Participant : nullptr, roots);
  continuous::OwnedTimeAnchor anchor;
  base::Duration delay{0};
  if (withParticipant) {
    anchor = (*participant)->Participant.Time;
    delay = (*participant)->RenewalDelay;
    (*participant)->Participant.Wipe();
  }
  base::Error written =
      s->owner->CommandGeneration(stream->ctx, request.Kind, stream->generation, command);
  wipe(command);
  if (written) return fail();

  if (withParticipant) {
    (void)s->tasks.Add(1);
    std::thread([self = shared_from_this(), s, stream, source, request, anchor, delay] {
      self->renewParticipant(s, stream, source, request, anchor, delay);
    }).detach();
  }

  auto wait = base::WithTimeout(stream->ctx, kAnswerWait, clock_);
  auto answer = stream->answer.Take(wait.ctx);
  wait.cancel();
  if (!answer) return fail();
  std::optional<workerAnswer> decoded = decodeAnswer(*answer);
  wipe(*answer);
  if (!decoded || !decoded->Error.empty() || decoded->Codec != request.Codec ||
      stream->ctx.Done()) {
    if (decoded) wipe(decoded->SDP);
    return fail();
  }
  base::Bytes response = encodeAnswer(request, *decoded);
  wipe(decoded->SDP);
  if (cspapplication::ValidateMediaSignalResponse(base::AsString(response), request)) {
    wipe(response);
    return fail();
  }
  return response;
}

void Target::eventLoop(std::shared_ptr<targetScope> s, std::shared_ptr<targetStream> stream,
                       std::shared_ptr<worker::EventQueue> events) {
  int answers = 0;
  for (;;) {
    auto event = events->Receive(stream->ctx);
    if (!event || event->Generation != stream->generation) break;
    std::optional<workerEvent> decoded = decodeEvent(event->Payload);
    wipe(event->Payload);
    if (!decoded) break;
    if (decoded->type == "answer") {
      const bool kept = ++answers == 1 && stream->answer.Offer(std::move(decoded->payload));
      wipe(decoded->payload);
      if (!kept) break;
    } else if (decoded->type == "connection") {
      std::optional<std::string> state = decodeConnectionState(decoded->payload);
      if (!state) break;
      std::lock_guard lock(s->mu);
      for (auto& [kind, current] : s->streams) {
        if (current != stream) continue;
        if (*state == "closed" || *state == "failed") {
          stream->state = "failed";
        } else if (*state == "connected") {
          stream->state = "connected";
        } else {
          stream->state = "starting";
        }
      }
    }
  }
  stream->cancel();
  {
    std::lock_guard lock(s->mu);
    for (auto& [kind, current] : s->streams) {
      if (current != stream) continue;
      stream->state = "failed";
      s->owner->Stop(kind);
      break;
    }
  }
  (void)s->tasks.Done();
}

void Target::renewParticipant(std::shared_ptr<targetScope> s, std::shared_ptr<targetStream> stream,
                              cspapplication::MediaParticipantSource source,
                              cspapplication::MediaSignalRequest request,
                              continuous::OwnedTimeAnchor previous, base::Duration delay) {
  for (;;) {
    if (stream->ctx.WaitFor(delay, clock_)) break;
    if (guard(stream->ctx)) {
      failStream(*s, stream);
      break;
    }
    auto next = acquireParticipant(stream->ctx, source, request, clock_);
    if (!next || !next->has_value()) {
      if (stream->ctx.Done()) break;
      delay = kRenewalRetry;
      continue;
    }
    cspapplication::MediaParticipant& fresh = **next;
    auto anchor = conservativeRenewalAnchor(fresh.Participant.Time, previous);
    if (!anchor) {
      fresh.Participant.Wipe();
      failStream(*s, stream);
      break;
    }
    previous = *anchor;
    fresh.Participant.Time = *anchor;
    std::string command = encodeIceCommand(fresh.Participant);
    fresh.Participant.Wipe();
    if (stream->ctx.Done() || guard(stream->ctx)) {
      wipe(command);
      failStream(*s, stream);
      break;
    }
    auto limited = base::WithTimeout(stream->ctx, kIceWrite, clock_);
    base::Error err =
        s->owner->CommandGeneration(limited.ctx, request.Kind, stream->generation, command);
    limited.cancel();
    wipe(command);
    if (err) {
      // A stream ended meanwhile (its event loop marked it failed, or a stop
      // or the channel ended it) keeps what that left: its worker's stop also
      // fails a write still in flight.
      if (!stream->ctx.Done()) failStream(*s, stream);
      break;
    }
    delay = fresh.RenewalDelay;
  }
  (void)s->tasks.Done();
}

}  // namespace cspmediaworker
