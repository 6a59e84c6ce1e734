// serveCommitted: one committed login turned into a served channel, served
// until it ends, then torn down in a fixed order.
//
// Clean-ups registered on the way run on every way out in reverse order;
// `stage` names the preparation step a failure is reported under.
#include <vector>

#include "base/encoding.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/cspapplicationruntime/channel_runtime.h"
#include "companion/cspapplicationruntime/end_decision.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspapplicationruntime/native_session.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspapplicationruntime/receipt.h"
#include "companion/cspapplicationruntime/serve_internal.h"
#include "companion/cspapplicationruntime/serve_supervisor_internal.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/cspcontinuous/projection.h"
#include "companion/linkapi/interceptor_chain.h"

namespace cspapplicationruntime {
namespace {

base::Error expiredOr(const base::Error& err) {
  return base::Is(err, cspcontinuous::ErrLifetimeExpired) ? ErrAuthorizationExpired : err;
}

struct cleanups {
  std::vector<std::function<void()>> fns;
  void add(std::function<void()> fn) { fns.push_back(std::move(fn)); }
  ~cleanups() {
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }
};

}  // namespace

base::Result<std::uint64_t> nativeSequenceBase(std::uint64_t generation) {
  if (generation == 0 || generation > kMaxSequenceGeneration)
    return base::Fail(ErrSequenceGeneration);
  return generation << 20;
}

std::string nativeSessionID(const attachsupervisor::ChannelID& channel) {
  return "link-" + base::EncodeBase64url(channel.bytes());
}

void Host::closeUnserved(csplogin::SecureChannel* closer,
                         const attachsupervisor::CommittedApplicationBinding& binding) {
  if (closer != nullptr) closer->Close();
  const base::WallTime at = binding.MaintenanceTime();
  (void)closeChannel(at, false, binding);
}

base::Error Host::serveCommitted(
    const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
    std::shared_ptr<csploginflow::ConnectedHandoff> handoff,
    std::shared_ptr<attachsupervisor::ApplicationConnectionLease> lease,
    ReadinessObserver observer) {
  std::string_view stage;
  base::Error result;
  {
    cleanups on;
    result = [&]() -> base::Error {
      if (!connection || !handoff) return ErrCommittedRuntime;
      std::optional<lockedHostRandom> random;
      if (random_ != nullptr) random.emplace(this);
      base::Reader* source = random ? &*random : nullptr;
      auto adopted =
          adoptServedLogin(*supervisor_, route_ == kRouteViaMobile, lease, handoff, now_, source);
      if (!adopted) return adopted.error();
      const attachsupervisor::CommittedApplicationBinding binding = adopted->Binding;
      std::shared_ptr<csplogin::SecureChannel> secure = std::move(adopted->Channel);
      const auto unserved = [&] { closeUnserved(secure.get(), binding); };
      const std::function<base::WallTime()> maintenance = [binding] {
        return binding.MaintenanceTime();
      };

      // Clocks and lifetime.
      const base::WallTime start = maintenance();
      auto projection = cspcontinuous::NewProjection(maintenance);
      if (!projection) return unserved(), projection.error();
      auto expiry = sessionExpiry(binding.Snapshot.AuthorizationExpiry, start);
      if (!expiry) return unserved(), expiry.error();
      auto lifetime = (*projection)->LimitUntil(*expiry);
      if (!lifetime) return unserved(), expiredOr(lifetime.error());
      const auto lifetimeCheck = [&](const std::function<void()>& undo) -> base::Error {
        auto remaining = (*lifetime)->RemainingChecked();
        if (remaining) return {};
        undo();
        return expiredOr(remaining.error());
      };
      auto lifeCtx = (*lifetime)->Context(ctx);
      if (!lifeCtx) {
        unserved();
        if (auto err = lifetimeCheck([] {})) return err;
        return lifeCtx.error();
      }
      on.add([c = lifeCtx->cancel] { c(); });
      auto ops = base::WithCancel(base::Context::Background());
      const base::CancelFunc cancelOps = ops.cancel;
      base::Context opCtx = ops.ctx;
      on.add([cancelOps] { cancelOps(); });

      // Action policy, local session, customer runtime, receipt.
      std::shared_ptr<cspapplicationlink::CallActionPolicy> policy;
      if (actionPolicy_) {
        auto p = actionPolicy_(ctx, opCtx, binding);
        if (!p) return unserved(), p.error();
        policy = *p;
      }
      std::optional<cspcustomeraccess::LocalSession> local;
      cspcustomeraccess::LocalAccessReader bound;
      if (localAccess_) {
        auto reader = localAccess_(ctx, binding);
        if (!reader || !*reader) return unserved(), ErrLocalSessionPolicy;
        auto session = (*reader)();
        if (!session || !session->Valid()) return unserved(), ErrLocalSessionPolicy;
        local = *session;
        bound = cspcustomeraccess::BoundReader(*session, *reader);
      }
      stage = kStageCustomer;
      std::shared_ptr<cspcustomeraccess::Owner> owner;
      std::optional<base::Context> sessionCtx;
      if (customerRuntime_) {
        auto o = customerRuntime_(lifeCtx->ctx, connection, secure, binding, bound);
        if (!o) return unserved(), o.error();
        owner = *o;
      }
      if (owner) {
        on.add([owner] { owner->Close(); });
        if (auto snap = owner->Snapshot(); !snap) return unserved(), snap.error();
        auto sc = owner->SessionContext(opCtx);
        if (!sc) return unserved(), sc.error();
        on.add([c = sc->cancel] { c(); });
        auto after = sc->ctx.OnEnd([cancelOps] { cancelOps(); });
        on.add([after]() mutable { after.Detach(); });
        sessionCtx = sc->ctx;
        opCtx = sc->ctx;
      }
      stage = kStageReceiptReady;
      std::shared_ptr<ConnectionReceiptLifecycle> receipt;
      if (local && local->ConnectionReceipt) {
        if (!connectionReceipt_) return unserved(), ErrReceiptUnavailable;
        auto r = connectionReceipt_(ctx, binding, *local);
        if (!r) return unserved(), r.error();
        if (!*r) return unserved(), ErrReceiptUnavailable;
        receipt = *r;
        on.add([receipt] { (void)receipt->CloseIncomplete(); });
      }
      stage = {};
      if (auto err = lifetimeCheck(unserved)) return err;

      // The native session.
      auto sequenceBase = nativeSequenceBase(binding.Snapshot.ChannelGeneration);
      if (!sequenceBase) return unserved(), sequenceBase.error();
      const std::string sessionID = nativeSessionID(binding.ChannelID);
      // The session closing runs at most once: at the end of the channel or
      // as a clean-up.
      struct closingState {
        std::string sessionID;
        nativeSessionWaitingCloser* waiting = nullptr;
        nativeSessionCloser* plain = nullptr;
        bool closed = false;
        base::Error result;
      };
      auto closingSt = std::make_shared<closingState>();
      closingSt->sessionID = sessionID;
      closingSt->waiting = dynamic_cast<nativeSessionWaitingCloser*>(caller_.get());
      closingSt->plain = dynamic_cast<nativeSessionCloser*>(caller_.get());
      const auto closing = [closingSt, keep = caller_] {
        if (closingSt->closed) return;
        closingSt->closed = true;
        if (closingSt->waiting != nullptr) {
          closingSt->result = closingSt->waiting->CloseSessionAndWait(closingSt->sessionID);
        } else if (closingSt->plain != nullptr) {
          closingSt->plain->CloseSession(closingSt->sessionID);
        }
      };
      on.add(closing);
      bool bulkAllowed = !local || local->Policy.Agent || LocalFilesAllowed(*local);
      if (owner) {
        auto snap = owner->Snapshot();
        if (!snap) return unserved(), snap.error();
        bulkAllowed = snap->AgentAllowed() || snap->MediaFilesAllowed();
      }
      NativeSessionBindingConfig nc;
      nc.SessionID = sessionID;
      nc.ExpiresAt = *expiry;
      nc.Now = maintenance;
      nc.Start = lifeCtx->ctx;
      nc.Operations = opCtx;
      nc.Lifetime = *lifetime;
      nc.BootDone = bootDone_;
      nc.Rights.Customer = owner ? CustomerRuntimeChoice(CustomerRuntimeOf(owner))
                                 : CustomerRuntimeChoice(NoCustomerRuntime{});
      nc.Rights.Local = bound ? LocalAccessChoice(bound) : LocalAccessChoice(NoLocalAccess{});
      auto nativeSession = NewNativeSessionBinding(nc);
      if (!nativeSession) return unserved(), nativeSession.error();

      stage = kStageNativeBind;
      auto* nativeOwner = dynamic_cast<NativeSessionOwner*>(caller_.get());
      auto* binder = dynamic_cast<nativeSessionBinder*>(caller_.get());
      const bool boundRoots = dynamic_cast<boundBulkRootsProvider*>(caller_.get()) != nullptr;
      const bool plainRoots = dynamic_cast<bulkRootsProvider*>(caller_.get()) != nullptr;
      if (binder != nullptr) {
        if (auto err = binder->BindNativeSession(*nativeSession)) return unserved(), err;
      } else if (owner && boundRoots) {
        return unserved(), ErrCustomerNativeBinding;
      }

      stage = kStageNativeRoots;
      std::shared_ptr<BulkTransfer> bulk;
      std::shared_ptr<linkapi::OperationInterceptor> interceptor = interceptor_;
      cspapplication::MediaFileRoots mediaRoots;
      if ((boundRoots || plainRoots) && bulkAllowed && bulk_) {
        auto roots = nativeBulkRoots(nativeOwner, *nativeSession);
        if (!roots) return unserved(), roots.error();
        auto b = bulk_(*roots);
        if (!b) return unserved(), b.error();
        if (!*b) return unserved(), ErrBulkReceiveStore;
        bulk = *b;
        if (interceptor_) {
          auto chain = linkapi::NewInterceptorChain({interceptor_, bulk->API()});
          if (!chain) return bulk->Close(), unserved(), chain.error();
          interceptor = *chain;
        } else {
          interceptor = bulk->API();
        }
        mediaRoots.Source = roots->Source;
        mediaRoots.Receive = roots->Receive;
      }
      const auto closeBulk = [bulk] {
        if (bulk) bulk->Close();
      };
      const auto undoBulk = [&] { closeBulk(), unserved(); };
      if (auto err = lifetimeCheck(undoBulk)) return err;

      // The agent call service and the dispatcher.
      stage = kStageService;
      auto calls = newServeCalls(serveCallsRequest{
          .binding = binding,
          .sessionID = sessionID,
          .expiry = *expiry,
          .sequenceBase = *sequenceBase,
          .interceptor = interceptor,
          .maintenance = maintenance,
          .local = local,
          .bound = bound,
          .owner = owner,
          .policy = policy,
          .start = start,
      });
      if (!calls) return undoBulk(), calls.error();

      // Handlers, in the order a request meets them, and the server.
      auto server = newServeServer(serveServerRequest{
          .connection = connection,
          .secure = secure,
          .binding = binding,
          .dispatcher = calls->dispatcher,
          .mediaRoots = mediaRoots,
          .rights = nc.Rights,
          .customerRuntime = owner != nullptr,
          .bulk = bulk,
          .operations = opCtx,
          .maintenance = maintenance,
          .cancelOperations = cancelOps,
          .undoBulk = undoBulk,
          .stage = stage,
      });
      if (!server) return server.error();
      auto runtime = std::make_shared<channelRuntime>(channelRuntimeParts{
          binding.Handle, serverOf(*server), opCtx, cancelOps,
          bulk ? std::function<void()>(closeBulk) : std::function<void()>(), *projection});
      if (auto err = lifetimeCheck([&] { runtime->Close(), unserved(); })) return err;
      const auto closeNotNormal = [&] { (void)closeChannel(maintenance(), false, binding); };
      if (auto err = registerServedRuntime(*supervisor_, binding.AttachmentID, binding.ChannelID,
                                           runtime)) {
        return runtime->Close(), closeNotNormal(), err;
      }
      const auto undoRegistered = [&] {
        runtime->Close();
        unregisterServedRuntime(*supervisor_, binding.ChannelID, runtime.get());
        closeNotNormal();
      };
      if (observer) {
        if (auto err = observer()) return undoRegistered(), err;
      }
      stage = kStageReceiptReady;
      if (receipt) {
        if (auto err = receipt->ApplicationReady(maintenance())) return undoRegistered(), err;
      }

      // Serve, then the end of the channel.
      stage = {};
      const base::Error serveResult = (*server)->Serve(lifeCtx->ctx);
      base::Error checkFailure;
      if (auto remaining = (*lifetime)->RemainingChecked(); !remaining)
        checkFailure = remaining.error();
      const bool expiredAtEnd =
          base::Is(checkFailure, cspcontinuous::ErrLifetimeExpired) && !ctx.Done();
      if (lifeCtx->ctx.Done()) runtime->Close();
      (*server)->WaitOperations();
      const base::Error mediaResult = (*server)->WaitMedia();
      closeBulk();
      closing();
      unregisterServedRuntime(*supervisor_, binding.ChannelID, runtime.get());
      base::Error customerCause;
      if (sessionCtx && sessionCtx->Done()) {
        base::Error cause = sessionCtx->Cause();
        if (cause && !base::Is(cause, base::ErrCanceled)) customerCause = cause;
      }
      const EndDecision end =
          decideEnd(EndFacts{customerCause, serveResult, expiredAtEnd, ctx.Done(), checkFailure});
      const base::WallTime endedAt = maintenance();
      base::Error closed = closeChannel(endedAt, end.normal, binding);
      if (end.normal && closed) return closed;
      const base::Error closingResult = closingSt->result;
      if (receipt && !closingResult && !mediaResult) {
        if (auto err = receipt->ApplicationDrained(endedAt, end.reason)) {
          return base::Join({end.result, err});
        }
        return end.result;
      }
      return base::Join({end.result, closingResult, mediaResult});
    }();
  }
  return preparationFailure(stage, result);
}

}  // namespace cspapplicationruntime
