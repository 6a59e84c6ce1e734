// Server construction, Serve, the reading side, admission and dispatch.
#include "companion/cspapplication/server.h"

#include <strings.h>

#include <thread>
#include <utility>

#include "base/ct.h"
#include "base/worker_pool.h"
#include "companion/cspapplication/json.h"
#include "companion/cspwire/frame.h"
#include "companion/turnaccess/permit.h"

namespace cspapplication {

struct Server::dispatchJob {
  Message message;
  std::optional<InternalCall> call;
  std::shared_ptr<ActiveRequest> active;
  std::shared_ptr<Reservation> reservation;
};

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> bytesOf(const std::array<std::uint8_t, N>& a) {
  return a;
}

bool isCall(const Message& m) { return m.Method == MethodCall; }

bool isSessionEnd(const std::optional<InternalCall>& call) {
  return call && call->Request.Operation == kSessionEndOperation;
}

// The state member of a call response document; empty when it has none.
std::string responseState(base::ByteView response) {
  base::Result<jsonValue> doc = parseJSON(base::AsString(response));
  if (!doc || doc->kind != jsonKind::kObject) return "";
  for (const jsonMember& m : doc->members)
    if (m.name.size() == 5 && strncasecmp(m.name.c_str(), "state", 5) == 0 &&
        m.value.kind == jsonKind::kString)
      return m.value.text;
  return "";
}

}  // namespace

BindingSnapshot ApplicationSnapshot(const attachsupervisor::BindingSnapshot& s) {
  BindingSnapshot out;
  out.AttachmentID = s.AttachmentID.bytes();
  out.GrantVersion = s.GrantVersion;
  out.ConsentRecordHash = bytesOf(s.ConsentRecordHash);
  out.EffectiveGrantHash = bytesOf(s.EffectiveGrantHash);
  out.BootGeneration = s.BootGeneration.bytes();
  out.ChannelSlotID = s.ChannelSlotID.bytes();
  out.ChannelGeneration = s.ChannelGeneration;
  out.AuthorizationExpiry = s.AuthorizationExpiry;
  return out;
}

bool SameBindingSnapshot(base::WallTime now, const BindingSnapshot& current,
                         const BindingSnapshot& reference) {
  if (validateBindingSnapshot(now, current)) return false;
  // Both hashes are compared over all their bytes, whatever the other fields.
  bool hashes =
      base::crypto::ConstantTimeEqual(current.ConsentRecordHash, reference.ConsentRecordHash);
  hashes &=
      base::crypto::ConstantTimeEqual(current.EffectiveGrantHash, reference.EffectiveGrantHash);
  return hashes && current.AttachmentID == reference.AttachmentID &&
         current.GrantVersion == reference.GrantVersion &&
         current.BootGeneration == reference.BootGeneration &&
         current.ChannelSlotID == reference.ChannelSlotID &&
         current.ChannelGeneration == reference.ChannelGeneration;
}

base::Result<std::shared_ptr<Server>> Server::New(ApplicationServerConfig config) {
  if (!config.Connection || !config.Secure || !config.Ledger || !config.Dispatcher ||
      !config.Resolver || !config.Contracts || !config.Context || config.ChannelKey.IsZero())
    return base::Fail(ErrServerConfiguration);
  TimeSource now = config.Now ? config.Now : [] { return base::SystemWallClock().Now(); };
  TimeSource mediaNow = config.MediaNow ? config.MediaNow : now;
  const base::Context& parent = *config.Context;

  base::WallTime t = now();
  base::Result<attachsupervisor::BindingSnapshot> resolved =
      config.Resolver->ResolveApplicationBinding(parent, config.ChannelKey, t);
  BindingSnapshot binding;
  if (resolved) binding = ApplicationSnapshot(*resolved);
  if (!resolved || validateBindingSnapshot(t, binding)) {
    config.Resolver->CloseApplicationBinding(config.ChannelKey);
    return base::Fail(ErrChannelHandleUnavailable);
  }

  std::shared_ptr<Server> s(new Server());
  auto [child, cancel] = base::WithCancel(parent);
  auto [scoped, registry] = newMediaScopeRegistry(child, config.ChannelKey);
  s->context_ = scoped;
  s->cancel_ = cancel;
  s->mediaScopes_ = registry;
  auto [reading, stopReading] = base::WithCancel(scoped);
  s->readCtx_ = reading;
  s->stopReading_ = stopReading;
  s->operationCtx_ = parent;
  s->connection_ = std::move(config.Connection);
  s->secure_ = std::move(config.Secure);
  s->ledger_ = std::move(config.Ledger);
  s->channelKey_ = config.ChannelKey;
  s->binding_ = binding;
  s->dispatcher_ = std::move(config.Dispatcher);
  s->contracts_ = std::move(config.Contracts);
  s->mediaPermit_ = std::move(config.MediaPermit);
  s->mediaSignal_ = std::move(config.MediaSignal);
  s->registrySetup_ = std::move(config.RegistrySetup);
  s->runtimeLease_ = std::move(config.RuntimeLease);
  s->mediaNow_ = std::move(mediaNow);
  s->bulkReceiver_ = std::move(config.BulkReceiver);
  s->bulk_ = std::move(config.Bulk);
  s->resolver_ = std::move(config.Resolver);
  s->now_ = std::move(now);
  s->clock_ = config.Clock ? config.Clock : &base::SystemContinuousClock();

  std::weak_ptr<Server> weak = s;
  // The ledger reports broken accounting from inside a release, which may run
  // within the failure handling itself, so the failure is handed to a worker.
  base::Error registered = s->ledger_->RegisterBoundChannelWithFailure(
      s->channelKey_, binding.AttachmentID, [weak](base::Error err) {
        base::SharedWorkers().Post([weak, err] {
          if (auto self = weak.lock()) self->fail(err);
        });
      });
  if (registered) {
    s->cancel_();
    s->resolver_->CloseApplicationBinding(s->channelKey_);
    return base::Fail(registered);
  }
  return s;
}

Server::~Server() {
  watchServer_.Detach();
  watchServe_.Detach();
}

base::Error Server::Serve(const base::Context& ctx) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return ErrServerRejected;
  std::weak_ptr<Server> weak = weak_from_this();
  auto failOnEnd = [weak](base::Context ended) {
    // Context callbacks run on the timer thread: the failure handling closes
    // the connection and waits for nothing there, but is run on a worker all
    // the same so the callback itself never blocks.
    base::SharedWorkers().Post([weak, ended] {
      if (auto self = weak.lock()) self->fail(ended.Err());
    });
  };
  watchServer_ = context_.OnEnd([failOnEnd, c = context_] { failOnEnd(c); });
  watchServe_ = ctx.OnEnd([failOnEnd, ctx] { failOnEnd(ctx); });

  workers_.Add(1);
  // Joined before Serve returns: nothing of the writer runs past it, so a
  // program that ends once its server has served leaves no thread running
  // into its exit.
  std::thread writer([self = shared_from_this()] { self->writeLoop(); });

  base::Error end = readLoop();
  if (base::Is(end, cspwire::ErrFrameHeaderUnavailable) && terminalPending_.load()) {
    std::unique_lock lock(waitMu_);
    // A callback that has started may still run after the wait is over and
    // the server has gone: it wakes the server only while it still exists.
    base::ContextCallback wake = ctx.OnEnd([weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard g(self->waitMu_);
      }
      self->waitCv_.notify_all();
    });
    waitCv_.wait(lock, [&] { return done_ || terminalFailed_ || ctx.Done(); });
    bool done = done_, terminalFailed = terminalFailed_;
    lock.unlock();
    wake.Detach();
    if (!done) fail(terminalFailed ? end : ctx.Err());
  } else if (draining_.load()) {
    finishDrain(end);
  } else {
    fail(end);
  }
  workers_.Wait(base::Context::Background());
  writer.join();
  {
    // A dispatch task may hold the writer role in place of the writer task:
    // Serve returns only once no task is writing, as it did when only the
    // writer task wrote.
    std::unique_lock lock(writeMu_);
    writerFreeCv_.wait(lock, [&] { return !writing_; });
  }
  std::lock_guard lock(errMu_);
  return err_ ? err_ : ErrChannelClosed;
}

base::Error Server::readLoop() {
  for (;;) {
    base::Result<std::shared_ptr<Reservation>> reservation =
        ledger_->ReserveOrdinary(readCtx_, channelKey_);
    if (!reservation) return reservation.error();
    base::Result<cspwire::Frame> frame =
        cspwire::ReadExpectedFrame(connection_.get(), cspwire::KindLoginSecure);
    if (!frame) {
      (*reservation)->Release();
      return frame.error();
    }
    base::Result<base::SecretBytes> plaintext = secure_->Open(frame->Payload);
    base::Wipe(frame->Payload);
    if (!plaintext) {
      (*reservation)->Release();
      return plaintext.error();
    }
    base::Result<Message> message = Decode(plaintext->view());
    if (!message) {
      (*reservation)->Release();
      if (base::Error err = receiveBulk(*plaintext)) return err;
      continue;
    }
    plaintext->Clear();
    if (message->Kind != KindRequest) {
      (*reservation)->Release();
      return ErrPeerRoleOrEnvelope;
    }
    if (base::Error err = accept(*reservation, std::move(*message))) {
      (*reservation)->Release();
      return err;
    }
  }
}

base::Error Server::receiveBulk(base::SecretBytes& plaintext) {
  std::optional<BulkMessage> message;
  if (bulk_) {
    base::Result<BulkMessage> decoded = bulk_->Decode(plaintext.view());
    if (decoded) message = std::move(*decoded);
  }
  plaintext.Clear();
  bool ok = message && bulkReceiver_ && !revalidate(context_, now_()) &&
            !bulkReceiver_->ReceiveBulk(context_, *message);
  if (message) message->Wipe();
  return ok ? base::Error() : ErrBulkReceiveFailed;
}

base::Error Server::revalidate(const base::Context& ctx, base::WallTime t) {
  base::Result<attachsupervisor::BindingSnapshot> resolved =
      resolver_->ResolveApplicationBinding(ctx, channelKey_, t);
  if (!resolved || !SameBindingSnapshot(t, ApplicationSnapshot(*resolved), binding_))
    return ErrBindingNotAuthoritative;
  return {};
}

base::Error Server::accept(std::shared_ptr<Reservation> reservation, Message message) {
  base::WallTime t = now_();
  if (t.IsZero() || revalidate(context_, t)) return ErrBindingNotAuthoritative;

  auto wireError = [&](std::string_view code) {
    return queueApplicationError(reservation, code, message);
  };
  std::optional<InternalCall> call;
  const base::ByteView payload = message.Payload;
  switch (message.Method) {
    case MethodDiscovery:
      if (ParseDiscoveryRequest(payload)) return wireError("INVALID_REQUEST");
      break;
    case MethodCatalog:
      if (!ParseCatalogRequest(payload)) return wireError("INVALID_REQUEST");
      break;
    case MethodCall: {
      base::Result<InternalCall> bound = BindCallRequest(payload, dispatcher_.get(), t, binding_);
      if (!bound) {
        if (base::Is(bound.error(), ErrCallRequestInvalid)) return wireError("INVALID_REQUEST");
        if (base::Is(bound.error(), ErrCallOperationUnavailable))
          return queueCallFailureCandidate(reservation, kOperationUnavailableCode,
                                           kOperationUnavailableMessage, false, message);
        return queueCallFailureCandidate(reservation, kCallInvalidCode, kCallInvalidMessage, false,
                                         message);
      }
      if (bound->Request.RequestID != message.RequestID) return ErrInnerOuterRequestID;
      call = std::move(*bound);
      break;
    }
    case MethodMediaPermit: {
      base::WallTime media = mediaNow_();
      if (media.IsZero()) return wireError("SERVICE_UNAVAILABLE");
      if (!turnaccess::DecodePermitRequest(payload, media)) return wireError("INVALID_REQUEST");
      if (!mediaPermit_) return wireError("METHOD_UNAVAILABLE");
      break;
    }
    case MethodMediaSignal:
      if (!ParseMediaSignalRequest(base::AsString(payload))) return wireError("INVALID_REQUEST");
      if (!mediaSignal_) return wireError("METHOD_UNAVAILABLE");
      break;
    case MethodRegistrySetup:
      if (!ParseRegistrySetupRequest(base::AsString(payload))) return wireError("INVALID_REQUEST");
      if (!registrySetup_) return wireError("METHOD_UNAVAILABLE");
      break;
    case MethodRuntimeLease:
      if (!ParseRuntimeLeaseRequest(base::AsString(payload))) return wireError("INVALID_REQUEST");
      if (!runtimeLease_) return wireError("METHOD_UNAVAILABLE");
      break;
    default:
      // Decode admits only the seven methods.
      return ErrPeerRoleOrEnvelope;
  }

  base::Result<Classification> classified = reservation->Classify(message.RequestID);
  if (!classified) return classified.error();
  switch (classified->Disposition) {
    case DispositionNew: {
      if (isSessionEnd(call)) {
        {
          std::lock_guard lock(waitMu_);
          terminalFailed_ = false;  // a stale signal of an earlier session_end
        }
        terminalPending_.store(true);
      }
      auto job = std::make_shared<dispatchJob>();
      job->message = std::move(message);
      job->call = std::move(call);
      job->active = std::move(classified->Active);
      job->reservation = std::move(reservation);
      (void)dispatches_->Add(1);
      dispatchThreads_.Run(
          [self = shared_from_this(), job = std::move(job), count = dispatches_]() mutable {
            self->dispatch(std::move(job));
            self.reset();
            (void)count->Done();
          });
      return {};
    }
    case DispositionActive:
      return ErrActiveRequestReused;
    case DispositionRetained:
      reservation->Release();
      return queueControlError("REQUEST_ID_REUSED", message);
    case DispositionBackpressure:
      reservation->Release();
      return queueControlError("BACKPRESSURE", message);
  }
  return ErrDispositionRejected;
}

void Server::dispatch(std::shared_ptr<dispatchJob> job) {
  base::Context execution = operationCtx_;
  base::Error err = runDispatch(*job, execution);
  if (err) fail(err);
  // After the effect lease and the preparation are released, as when the
  // writer task wrote the answer.
  writeIfIdle();
}

base::Error Server::runDispatch(dispatchJob& job, base::Context& execution) {
  const Message& request = job.message;
  const bool call = isCall(request);
  ReleaseFunc prepareRelease;
  std::shared_ptr<attachsupervisor::BindingEffectLease> effect;
  // Every exit: the effect lease, then the preparation.
  struct exitGuard {
    std::shared_ptr<attachsupervisor::BindingEffectLease>& effect;
    ReleaseFunc& release;
    ~exitGuard() {
      if (effect) effect->Release();
      if (release) release();
    }
  } guard{effect, prepareRelease};

  auto finishThen = [&](auto&& next) -> base::Error {
    if (base::Error err = job.active->Finish()) return err;
    return next();
  };
  auto wireError = [&](std::string_view code) {
    return finishThen([&] { return queueApplicationError(job.reservation, code, request); });
  };

  // 1. Local preparation of a call.
  if (call) {
    base::Result<PreparedCall> prepared =
        PrepareLocalCall(operationCtx_, dispatcher_.get(), *job.call);
    if (!prepared) {
      return finishThen([&] {
        return queueCallFailureCandidate(job.reservation, kActionDeniedCode, kActionDeniedMessage,
                                         isSessionEnd(job.call), request);
      });
    }
    execution = prepared->Context;
    prepareRelease = std::move(prepared->Release);
  }

  // 2. The binding effect, held to the end of the dispatch.
  {
    base::Result<std::shared_ptr<attachsupervisor::BindingEffectLease>> lease =
        resolver_->AcquireApplicationEffect(execution, channelKey_, now_());
    if (lease) effect = *lease;
    if (!lease || !effect ||
        !SameBindingSnapshot(now_(), ApplicationSnapshot(effect->Snapshot()), binding_))
      return ErrBindingChangedBeforeDispatch;
  }

  // 3. The service.
  const base::ByteView payload = request.Payload;
  base::Result<base::Bytes> response = base::Fail(ErrServiceResponseRejected);
  switch (request.Method) {
    case MethodDiscovery:
      response = dispatcher_->Discovery(context_);
      break;
    case MethodCatalog: {
      base::Result<std::string> id = ParseCatalogRequest(payload);
      response = id ? dispatcher_->Catalog(context_, *id) : base::Fail(id.error());
      break;
    }
    case MethodCall:
      response = dispatcher_->Call(execution, *job.call);
      break;
    case MethodMediaPermit:
      if (mediaNow_().IsZero())
        response = base::Fail(ErrMediaPermitAuthority);
      else
        response = mediaPermit_(context_, channelKey_, payload);
      break;
    case MethodMediaSignal: {
      auto parsed = ParseMediaSignalRequest(base::AsString(payload));
      response = parsed ? mediaSignal_(context_, channelKey_, *parsed) : base::Fail(parsed.error());
      break;
    }
    case MethodRegistrySetup: {
      auto parsed = ParseRegistrySetupRequest(base::AsString(payload));
      response =
          parsed ? registrySetup_(context_, channelKey_, *parsed) : base::Fail(parsed.error());
      break;
    }
    case MethodRuntimeLease: {
      auto parsed = ParseRuntimeLeaseRequest(base::AsString(payload));
      response =
          parsed ? runtimeLease_(context_, channelKey_, *parsed) : base::Fail(parsed.error());
      break;
    }
  }

  // 4. A failing service.
  if (!response) {
    if (call) return response.error();
    return wireError("SERVICE_UNAVAILABLE");
  }
  // 5. The inline limit.
  if (response->empty() || response->size() > kMaxPayloadBytes) {
    if (call) return ErrCallResponseInlineLimit;
    return wireError("RESPONSE_TOO_LARGE");
  }
  // 6. The answer of the companion's own service must hold.
  const std::string_view text = base::AsString(*response);
  switch (request.Method) {
    case MethodDiscovery:
      if (contracts_("discovery", text)) return ErrServiceResponseRejected;
      break;
    case MethodCatalog:
      if (contracts_("catalog_document", text)) return ErrServiceResponseRejected;
      break;
    case MethodCall:
      if (base::Error err = ValidateCallResponse(text, request.RequestID)) return err;
      break;
    case MethodMediaPermit: {
      base::WallTime media = mediaNow_();
      if (media.IsZero()) return wireError("SERVICE_UNAVAILABLE");
      auto decoded = turnaccess::DecodePermitRequest(payload, media);
      if (!decoded || !turnaccess::VerifyPermitResponse(*response, media, *decoded))
        return ErrServiceResponseRejected;
      break;
    }
    case MethodMediaSignal: {
      auto parsed = ParseMediaSignalRequest(base::AsString(payload));
      if (!parsed || ValidateMediaSignalResponse(text, *parsed)) return ErrServiceResponseRejected;
      break;
    }
    case MethodRegistrySetup: {
      auto parsed = ParseRegistrySetupRequest(base::AsString(payload));
      if (!parsed || ValidateRegistrySetupResponse(text, *parsed))
        return ErrServiceResponseRejected;
      break;
    }
    case MethodRuntimeLease: {
      auto parsed = ParseRuntimeLeaseRequest(base::AsString(payload));
      if (!parsed || ValidateRuntimeLeaseResponse(text, *parsed)) return ErrServiceResponseRejected;
      break;
    }
  }

  // 7. Delivery of a call's effect with its response.
  std::shared_ptr<ResponseDeliveryCommit> delivery;
  if (call) {
    if (auto* preparer = dynamic_cast<ResponseDeliveryPreparer*>(dispatcher_.get())) {
      auto prepared = preparer->PrepareResponseDelivery(operationCtx_, *job.call, *response);
      if (!prepared) return prepared.error();
      delivery = *prepared;
    }
  }
  // 8. The identifier is retained from here.
  if (base::Error err = job.active->Finish()) {
    if (delivery) delivery->Abort();
    return err;
  }
  // 9, 10. Queue the answer.
  serverWrite write;
  write.message.Kind = KindResponse;
  write.message.RequestID = request.RequestID;
  write.message.Method = request.Method;
  write.message.Payload = std::move(*response);
  write.lease = job.reservation;
  write.delivery = std::move(delivery);
  write.terminalCandidate = isSessionEnd(job.call);
  write.terminal = write.terminalCandidate && responseState(write.message.Payload) == "completed";
  return queue(std::move(write), true);
}

}  // namespace cspapplication
