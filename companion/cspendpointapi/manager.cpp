#include "companion/cspendpointapi/manager.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/ct.h"
#include "companion/cspapplication/json.h"
#include "companion/cspendpointapi/documents.h"

namespace cspendpointapi {
namespace {

using cspendpointcatalog::ConfirmationRequest;
using cspendpointcatalog::Snapshot;
using cspendpointcatalog::VaultStream;
using linkapi::Result;

constexpr std::string_view kContextUnavailable = "ENDPOINT_CONTEXT_UNAVAILABLE";
constexpr std::string_view kBusy = "ENDPOINT_BUSY";
constexpr std::string_view kCursorInvalid = "ENDPOINT_CURSOR_INVALID";
constexpr std::string_view kTooLarge = "RESPONSE_TOO_LARGE";
constexpr std::string_view kRejected = "ENDPOINT_CONFIRMATION_REJECTED";
constexpr std::string_view kCollision = "IDEMPOTENCY_COLLISION";

Result endpointFailure(std::string_view code, bool retryable = false) {
  Result r;
  r.State = std::string(linkapi::kStateFailed);
  r.Error = linkapi::APIError{std::string(code),
                              std::string(kFailureMessage),
                              retryable,
                              std::string(linkapi::kEffectNotExecuted),
                              {}};
  return r;
}

Result completedResult(std::string document) {
  if (!cspapplication::parseJSON(document)) return endpointFailure(kContextUnavailable);
  Result r;
  r.State = std::string(linkapi::kStateCompleted);
  r.Result = std::move(document);
  return r;
}

// A stored canonical result handed out again; it must read as an object.
Result storedResult(const base::Bytes& bytes) {
  std::string text(bytes.begin(), bytes.end());
  auto parsed = cspapplication::parseJSON(text);
  if (text.empty() || !parsed || parsed->kind != cspapplication::jsonKind::kObject)
    return endpointFailure(kRejected);
  Result r;
  r.State = std::string(linkapi::kStateCompleted);
  r.Result = std::move(text);
  return r;
}

base::WallTime wall(linkapi::SystemTime t) {
  if (t == linkapi::SystemTime{}) return {};
  return base::WallTime::FromUnixNanosFloor(t.time_since_epoch().count());
}

bool sameState(const Snapshot& s, std::uint64_t version, const Digest32& digest) {
  return s.CatalogVersion == version && base::crypto::ConstantTimeEqual(s.CatalogDigest, digest);
}

// Releases the lease when the operation returns, whatever its outcome.
struct leaseGuard {
  std::unique_ptr<ConfirmationFinalizationLease> lease;
  ~leaseGuard() {
    if (lease) lease->Release();
  }
};
struct releaseGuard {
  std::function<void()> release;
  ~releaseGuard() {
    if (release) release();
  }
};

}  // namespace

// One claimed call with what every operation needs.
struct Manager::operation {
  const base::Context* ctx = nullptr;
  const linkapi::Call* call = nullptr;
  Binding binding;
  std::shared_ptr<VaultStream> stream;
  base::WallTime now;  // the Manager clock's reading of this call
  base::WallTime callTime;
  base::WallTime deadline;
};

base::Result<Binding> bindingFrom(const linkapi::Call& call) {
  const linkapi::ApplicationBinding* a = call.ApplicationBinding.get();
  if (!a) return base::Fail(ErrBindingMissing);
  Binding b{a->AttachmentID,   a->GrantVersion,  a->EffectiveGrantHash,
            a->BootGeneration, a->ChannelSlotID, a->ChannelGeneration};
  if (!validateBinding(b)) return base::Fail(ErrBindingRejected);
  return b;
}

base::Result<Digest32> decodeDigest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() != 71 || !text.starts_with(kPrefix)) return base::Fail(ErrDigestRejected);
  const std::string_view hex = text.substr(kPrefix.size());
  // The stated form only: lower-case digits, so one digest has one text.
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return base::Fail(ErrDigestRejected);
  auto bytes = base::FromHex(hex);
  if (!bytes || bytes->size() != 32) return base::Fail(ErrDigestRejected);
  Digest32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string encodeDigest(const Digest32& digest) { return "sha256:" + base::ToHex(digest); }

base::Result<std::shared_ptr<Manager>> New(cspvault::Store store,
                                           std::shared_ptr<ReadinessLinearizer> readiness) {
  return NewWithClock(std::move(store), std::move(readiness), [] {
    return base::WallTime::FromUnixNanosFloor(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  });
}

base::Result<std::shared_ptr<Manager>> NewWithClock(cspvault::Store store,
                                                    std::shared_ptr<ReadinessLinearizer> readiness,
                                                    WallClock clock) {
  if (!store.present() || !clock) return base::Fail(ErrManagerConfiguration);
  return std::make_shared<Manager>(std::move(store), std::move(readiness), std::move(clock));
}

Manager::Manager(cspvault::Store store, std::shared_ptr<ReadinessLinearizer> readiness,
                 WallClock clock)
    : store_(std::move(store)),
      readiness_(std::move(readiness)),
      challenges_(NewChallengeRegistry()),
      now_(std::move(clock)) {}

bool Manager::ClaimsOperation(std::string_view operation) {
  return operation == kOpSnapshot || operation == kOpPoll || operation == kOpConfirm ||
         operation == kOpAck;
}

base::Result<std::shared_ptr<VaultStream>> Manager::streamFor(const AttachmentID& attachment,
                                                              const BootGeneration& boot,
                                                              base::WallTime now) {
  std::lock_guard lock(mu_);
  const streamKey key{attachment, boot};
  if (auto found = streams_.find(key); found != streams_.end()) return found->second;
  auto created = cspendpointcatalog::NewVaultStream(store_, attachment, boot, now);
  if (!created) return base::Fail(created.error());
  std::shared_ptr<VaultStream> stream = std::move(*created);
  streams_.emplace(key, stream);
  return stream;
}

linkapi::InterceptResult Manager::Intercept(const base::Context& ctx, const linkapi::Call& call,
                                            linkapi::SystemTime now,
                                            const linkapi::CallDeadline& deadline) {
  if (!ClaimsOperation(call.Operation)) return {};
  const bool confirmation = call.Operation == kOpConfirm || call.Operation == kOpAck;
  auto refused = [&] {
    return linkapi::InterceptResult{endpointFailure(confirmation ? kRejected : kContextUnavailable),
                                    true};
  };
  auto binding = bindingFrom(call);
  if (!binding) return refused();
  operation op;
  op.ctx = &ctx;
  op.call = &call;
  op.binding = *binding;
  op.now = now_();
  op.callTime = wall(now);
  op.deadline = wall(deadline.At);
  auto stream = streamFor(binding->AttachmentID, binding->BootGeneration, op.now);
  if (!stream) return refused();
  op.stream = *stream;
  if (call.Operation == kOpSnapshot) return {snapshot(op), true};
  if (call.Operation == kOpPoll) return {poll(op), true};
  if (call.Operation == kOpConfirm) return {confirm(op), true};
  return {ack(op), true};
}

namespace {

// Reserves a receipt sequence for the snapshot and issues its challenge.
struct reserved {
  std::string token;
  Digest32 epoch{};
  std::uint64_t sequence = 0;
};

base::Result<reserved> reserveAndIssue(VaultStream& stream, ChallengeRegistry& challenges,
                                       const Binding& binding, const Snapshot& snapshot,
                                       base::WallTime now, Result& failure) {
  auto reservation = stream.ReserveConfirmationSequence(now, snapshot);
  if (!reservation) {
    failure = base::Is(reservation.error(), cspendpointcatalog::ErrConfirmationQuota)
                  ? endpointFailure(kBusy, true)
                  : endpointFailure(kContextUnavailable);
    return base::Fail(reservation.error());
  }
  auto token = challenges.Issue(binding, snapshot.CatalogVersion, snapshot.CatalogDigest,
                                reservation->Epoch, reservation->Sequence, now);
  if (!token) {
    failure = base::Is(token.error(), ErrChallengeCapacity) ? endpointFailure(kBusy, true)
                                                            : endpointFailure(kContextUnavailable);
    return base::Fail(token.error());
  }
  return reserved{*token, reservation->Epoch, reservation->Sequence};
}

}  // namespace

Result Manager::snapshot(const operation& op) {
  auto snap = op.stream->Snapshot();
  if (!snap) return endpointFailure(kContextUnavailable);
  Result failure;
  auto issued = reserveAndIssue(*op.stream, *challenges_, op.binding, *snap, op.now, failure);
  if (!issued) return failure;
  snapshotResult r;
  r.AttachmentID = encode32(snap->AttachmentID);
  r.BootGeneration = encode16(snap->BootGeneration);
  r.HighWatermark = snap->HighWatermark;
  r.CatalogVersion = snap->CatalogVersion;
  r.CatalogDigest = encodeDigest(snap->CatalogDigest);
  r.Entries = snap->Entries;
  std::sort(r.Entries.begin(), r.Entries.end(),
            [](const auto& a, const auto& b) { return a.Endpoint < b.Endpoint; });
  r.ConfirmationChallenge = issued->token;
  r.ConfirmationEpoch = encodeDigest(issued->epoch);
  r.ConfirmationSequence = issued->sequence;
  return completedResult(writeSnapshotResult(r));
}

Result Manager::poll(const operation& op) {
  auto args = readPollArguments(op.call->Arguments);
  if (!args) return endpointFailure(kCursorInvalid);
  auto page = op.stream->Poll(args->AfterEventSequence, args->Limit, op.now);
  if (!page) return endpointFailure(kCursorInvalid);
  pollResult r;
  r.RetainedLowWatermark = page->RetainedLowWatermark;
  r.CurrentHighWatermark = page->CurrentHighWatermark;
  r.CurrentCatalogVersion = page->CurrentCatalogVersion;
  r.CurrentCatalogDigest = encodeDigest(page->CurrentCatalogDigest);
  if (page->SnapshotRequired) {
    r.SnapshotRequired = true;
    return completedResult(writePollResult(r));
  }
  auto snap = op.stream->Snapshot();
  if (!snap || !sameState(*snap, page->CurrentCatalogVersion, page->CurrentCatalogDigest))
    return endpointFailure(kContextUnavailable);
  Result failure;
  auto issued = reserveAndIssue(*op.stream, *challenges_, op.binding, *snap, op.now, failure);
  if (!issued) return failure;
  for (const auto& event : page->Events) r.Events.push_back(projectEvent(event));
  r.ConfirmationChallenge = issued->token;
  r.ConfirmationEpoch = encodeDigest(issued->epoch);
  r.ConfirmationSequence = issued->sequence;
  if (!cutPage(r, kMaxPageEnvelope)) return endpointFailure(kTooLarge);
  return completedResult(writePollResult(r));
}

Result Manager::confirm(const operation& op) {
  const linkapi::Call& call = *op.call;
  const Binding& b = op.binding;
  // 1-4. The arguments, the epoch of this stream and the derived key.
  auto args = readConfirmArguments(call.Arguments);
  if (!args || !call.ApplicationBinding || call.IdempotencyKey.empty())
    return endpointFailure(kRejected);
  auto digest = decodeDigest(args->CatalogDigest);
  auto epoch = decodeDigest(args->ConfirmationEpoch);
  if (!digest || !epoch || args->ConfirmationSequence == 0) return endpointFailure(kRejected);
  if (!base::crypto::ConstantTimeEqual(
          *epoch, cspendpointcatalog::confirmationEpoch(b.AttachmentID, b.BootGeneration)))
    return endpointFailure(kRejected);
  if (call.IdempotencyKey !=
      cspendpointcatalog::ConfirmationIdempotencyKey(b.AttachmentID, b.BootGeneration, *epoch,
                                                     args->ConfirmationSequence))
    return endpointFailure(kCollision);
  // 5-7. The stream's snapshot, the canonical result and the confirmation request.
  auto snap = op.stream->Snapshot();
  if (!snap) return endpointFailure(kRejected);
  confirmResult result{args->CatalogVersion,    args->CatalogDigest,        b.ChannelGeneration,
                       args->ConfirmationEpoch, args->ConfirmationSequence, true};
  const std::string canonical = writeConfirmResult(result);
  ConfirmationRequest request;
  request.AttachmentID = b.AttachmentID;
  request.BootGeneration = b.BootGeneration;
  request.ChannelSlotID = b.ChannelSlotID;
  request.ChannelGeneration = b.ChannelGeneration;
  request.CatalogVersion = args->CatalogVersion;
  request.CatalogDigest = *digest;
  request.ConfirmationEpoch = *epoch;
  request.ConfirmationSequence = args->ConfirmationSequence;
  request.ReceiptKeyDigest = cspendpointcatalog::ConfirmationReceiptKeyDigest(call.IdempotencyKey);
  request.OperationDigest = call.ApplicationBinding->CanonicalRequestDigest;
  request.MobileDetachReady = true;
  request.CanonicalResult = base::Bytes(canonical.begin(), canonical.end());
  request.Now = op.now;
  // 8. Readiness, remembered.
  if (!readiness_) return endpointFailure(kRejected);
  auto ready = readiness_->MobileDetachReadiness(*op.ctx, b, *snap);
  if (!ready) return endpointFailure(kRejected);
  // 9. A final receipt of this very operation answers at once.
  auto reconciled = op.stream->ReconcileConfirmation(request);
  if (reconciled) return storedResult(*reconciled);
  if (base::Is(reconciled.error(), cspendpointcatalog::ErrConfirmationCollision))
    return endpointFailure(kCollision);
  if (!base::Is(reconciled.error(), cspendpointcatalog::ErrConfirmationNotFound))
    return endpointFailure(kRejected);
  // 10-11. A new commit needs readiness and the delivered challenge.
  if (!*ready) return endpointFailure(kRejected);
  cspendpointcatalog::ConfirmationResult confirmed;
  base::Error committed =
      challenges_->CommitOperation(b, args->ConfirmationChallenge, args->CatalogVersion, *digest,
                                   *epoch, args->ConfirmationSequence, request.ReceiptKeyDigest,
                                   request.OperationDigest, op.now, now_, [&]() -> base::Error {
                                     auto c = op.stream->Confirm(request);
                                     if (!c) return c.error();
                                     confirmed = std::move(*c);
                                     return {};
                                   });
  if (committed) {
    if (base::Is(committed, cspendpointcatalog::ErrConfirmationCollision))
      return endpointFailure(kCollision);
    if (base::Is(committed, cspendpointcatalog::ErrConfirmationQuota))
      return endpointFailure(kBusy, true);
    return endpointFailure(kRejected);
  }
  // 12-13. Still ready, still that catalog state.
  auto again = op.stream->Snapshot();
  if (!again) return endpointFailure(kRejected);
  auto stillReady = readiness_->MobileDetachReadiness(*op.ctx, b, *again);
  if (!stillReady || !*stillReady || !sameState(*again, args->CatalogVersion, *digest))
    return endpointFailure(kRejected);
  const base::WallTime later = now_();
  if (later.IsZero()) return endpointFailure(kRejected);
  auto last = op.stream->Snapshot();
  if (!last || !sameState(*last, args->CatalogVersion, *digest)) return endpointFailure(kRejected);
  // 14-15. Finalised under the readiness lease.
  auto lease = readiness_->AcquireConfirmationFinalization(*op.ctx, b, *last, later);
  if (!lease || !*lease) return endpointFailure(kRejected);
  leaseGuard held{std::move(*lease)};
  ConfirmationRequest stamped = request;
  stamped.Now = later;
  base::Error finalized = challenges_->FinalizeOperation(
      b, args->ConfirmationChallenge, request.ReceiptKeyDigest, request.OperationDigest, later,
      [&] { return op.stream->FinalizeConfirmation(stamped); });
  if (finalized) return endpointFailure(kRejected);
  // 16. A duplicate answers with the stored result.
  if (confirmed.Duplicate) return storedResult(confirmed.CanonicalResult);
  return completedResult(canonical);
}

Result Manager::ack(const operation& op) {
  const linkapi::Call& call = *op.call;
  const Binding& b = op.binding;
  auto args = readAckArguments(call.Arguments);
  if (!args || !call.ApplicationBinding || call.IdempotencyKey.empty() ||
      args->ConfirmationSequence == 0)
    return endpointFailure(kRejected);
  auto epoch = decodeDigest(args->ConfirmationEpoch);
  if (!epoch || !base::crypto::ConstantTimeEqual(*epoch, cspendpointcatalog::confirmationEpoch(
                                                             b.AttachmentID, b.BootGeneration)))
    return endpointFailure(kRejected);
  if (call.IdempotencyKey !=
      cspendpointcatalog::ConfirmationAckIdempotencyKey(b.AttachmentID, b.BootGeneration, *epoch,
                                                        args->ConfirmationSequence))
    return endpointFailure(kCollision);
  auto eligible =
      op.stream->ConfirmationAckEligible(*epoch, args->ConfirmationSequence, op.callTime);
  if (!eligible || !*eligible) return endpointFailure(kRejected);
  // Retire the challenges, but only while the call is still current.
  const base::WallTime deadline = op.deadline;
  const base::Context& ctx = *op.ctx;
  auto current = [&] {
    const base::WallTime t = now_();
    return !deadline.IsZero() && !t.IsZero() && t < deadline && !ctx.Done();
  };
  auto release = challenges_->InvalidateThrough(
      b.AttachmentID, b.BootGeneration, *epoch, args->ConfirmationSequence, [&]() -> base::Error {
        return current() ? base::Error{} : cspendpointcatalog::ErrConfirmationRejected;
      });
  if (!release || !*release) return endpointFailure(kRejected);
  releaseGuard retired{*release};
  const base::WallTime first = now_();
  if (!current()) return endpointFailure(kRejected);
  if (!readiness_) return endpointFailure(kRejected);
  auto snap = op.stream->Snapshot();
  if (!snap) return endpointFailure(kRejected);
  auto lease = readiness_->AcquireConfirmationFinalization(ctx, b, *snap, first);
  if (!lease || !*lease) return endpointFailure(kRejected);
  // Declared after the retirement, so released before it.
  leaseGuard held{std::move(*lease)};
  cspendpointcatalog::ConfirmationAckRequest request;
  request.AttachmentID = b.AttachmentID;
  request.BootGeneration = b.BootGeneration;
  request.ConfirmationEpoch = *epoch;
  request.ConfirmationSequence = args->ConfirmationSequence;
  request.Now = first;
  request.Deadline = deadline;
  request.Current = now_;
  if (base::Error err = op.stream->AcknowledgeConfirmation(request)) {
    return base::Is(err, cspendpointcatalog::ErrConfirmationQuota) ? endpointFailure(kBusy, true)
                                                                   : endpointFailure(kRejected);
  }
  return completedResult(
      writeAckResult(ackResult{args->ConfirmationEpoch, args->ConfirmationSequence}));
}

base::Result<std::unique_ptr<linkapi::ResponseDeliveryCommit>> Manager::PrepareResponseDelivery(
    const base::Context&, const linkapi::Call& call, std::string_view response) {
  using cspapplication::jsonKind;
  if (!ClaimsOperation(call.Operation) || call.Operation == kOpConfirm) return nullptr;
  auto binding = bindingFrom(call);
  if (!binding) return base::Fail(binding.error());
  auto parsed = cspapplication::parseJSON(response);
  if (!parsed || parsed->kind != jsonKind::kObject) return nullptr;
  auto member = [](const cspapplication::jsonValue& v,
                   std::string_view name) -> const cspapplication::jsonValue* {
    for (const auto& m : v.members)
      if (m.name == name) return &m.value;
    return nullptr;
  };
  const auto* id = member(*parsed, "request_id");
  const auto* state = member(*parsed, "state");
  const auto* result = member(*parsed, "result");
  if (!id || id->kind != jsonKind::kString || id->text != call.RequestID || !state ||
      state->kind != jsonKind::kString || state->text != linkapi::kStateCompleted || !result ||
      result->kind != jsonKind::kObject)
    return nullptr;
  const auto* token = member(*result, "confirmation_challenge");
  const auto* epochText = member(*result, "confirmation_epoch");
  const auto* sequenceValue = member(*result, "confirmation_sequence");
  if (!token || token->kind != jsonKind::kString || token->text.empty() || !epochText ||
      epochText->kind != jsonKind::kString || !sequenceValue ||
      sequenceValue->kind != jsonKind::kNumber || !(sequenceValue->number >= 1) ||
      sequenceValue->number > static_cast<double>(kMaxSafeInteger))
    return nullptr;
  const auto sequence = static_cast<std::uint64_t>(sequenceValue->number);
  auto epoch = decodeDigest(epochText->text);
  if (!epoch) return base::Fail(epoch.error());
  auto stream = streamFor(binding->AttachmentID, binding->BootGeneration, now_());
  if (!stream) return base::Fail(stream.error());
  std::shared_ptr<VaultStream> s = *stream;
  WallClock clock = now_;
  const Digest32 e = *epoch;
  auto delivery = challenges_->PrepareChecked(
      *binding, token->text, now_(),
      [s, clock, e, sequence] { return s->ConfirmationSequenceActive(e, sequence, clock()); });
  if (!delivery) return base::Fail(delivery.error());
  return std::unique_ptr<linkapi::ResponseDeliveryCommit>(std::move(*delivery));
}

void Manager::ChannelClosed(const linkapi::ApplicationBinding& a) {
  CloseChannel(Binding{a.AttachmentID, a.GrantVersion, a.EffectiveGrantHash, a.BootGeneration,
                       a.ChannelSlotID, a.ChannelGeneration});
}

void Manager::CloseChannel(const Binding& binding) { challenges_->CloseChannel(binding); }

base::Result<cspendpointcatalog::Event> Manager::Publish(
    const AttachmentID& attachment, const BootGeneration& boot, std::string_view endpoint,
    std::string_view state, std::string_view reason, base::WallTime now) {
  auto stream = streamFor(attachment, boot, now);
  if (!stream) return base::Fail(stream.error());
  auto event = cspendpointcatalog::PublishWithRetention(**stream, endpoint, state, reason, now);
  if (!event) return event;
  challenges_->InvalidateCatalog(attachment, boot, event->Body.CatalogVersion,
                                 event->Body.CatalogDigest);
  return event;
}

}  // namespace cspendpointapi
