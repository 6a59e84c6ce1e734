// RunPreparedReconciliation of the Join host: a reconciliation join and the
// prepared reconciliation it completes.
#include <utility>
#include <vector>

#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspjoinruntime/reconciliation.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/join_host_helpers.h"
#include "companion/cspsessionhosts/join_host_run_internal.h"

namespace cspsessionhosts {

base::Error JoinHost::RunPreparedReconciliation(const std::shared_ptr<cspcarrier::Conn>& connection,
                                                JoinEnrollmentConfig config) {
  // 1. The host and the connection.
  if (!runtime_ || !manager_ || !config.Confirm)
    return base::Error::Fixed(kReconciliationHostUnavailable);
  if (connections_->beginConnection(connection))
    return base::Error::Fixed(kReconciliationHostUnavailable);
  connectionRun counted{*connections_, connection.get()};

  // 2. A context of its own, ended with the host and the carrier.
  runContext rc{base::WithCancel(config.Context.value_or(base::Context::Background())), {}, {}};
  rc.host = rc.join.cancel.Link(callbackContext_.ctx);
  linkCarrier(rc, *connection);

  // 3. The consent target.
  auto run = std::make_shared<JoinRun>();
  run->Context = rc.join.ctx;
  run->Connection = connection;
  run->Request = config.Consent;
  auto digest = joinConsentTarget(run->Request, companion_);
  if (!digest) return ErrReconciliationTargetRejected;
  run->GrantDigest = *digest;

  // 4. The reconciliation join.
  JoinReconciliationHooks hooks = callbacks_->forReconciliation(*this, run, config);
  cspjoinruntime::CompanionJoinConfig jc;
  jc.Manager = manager_.get();
  jc.EffectiveGrantDigest = digestBytes(run->GrantDigest);
  jc.Timeout = config.Timeout;
  jc.Confirm = std::move(hooks.Confirm);
  jc.AuthenticateIntent = std::move(hooks.AuthenticateIntent);
  jc.Now = joinClock(config.Now);
  auto handshake = cspjoinruntime::RunCompanionReconciliationJoin(connection.get(), std::move(jc));
  if (!handshake)
    return cspcompanionrecords::productE2EJoinError(kReconciliationAuthenticationFailed,
                                                    handshake.error());
  cspjoinflow::CompanionReconciliationContext context = std::move(*handshake);
  struct transportGuard {
    cspjoinflow::CompanionReconciliationContext& ctx;
    ~transportGuard() {
      if (ctx.Transport) ctx.Transport->Close();
    }
  } closeTransport{context};

  // 5. The controller's canonical identity.
  auto controller = invokeJoinAgentResolver(rc.join.ctx, resolveAgent_, context.Offer);
  if (!controller || !bindingMatchesJoin(companion_.Realm, *controller, context.Offer))
    return ErrReconciliationCanonicalAgentRejected;

  // 6. The prepared reconciliation.
  cspsupervisor::VaultPersistence* persistence = runtime_->persistence();
  if (persistence == nullptr) return base::Error::Fixed(kReconciliationHostUnavailable);
  cspjoinruntime::VaultReconciliation vault(*persistence);
  cspjoinruntime::CompanionPreparedReconciliationConfig pc;
  pc.Context = std::move(context);
  pc.Persistence = &vault;
  pc.Agent = *controller;
  pc.Companion = companion_;
  pc.CompanionPrivate = companionPrivate_.Clone();
  pc.Timeout = config.Timeout;
  pc.Now = config.Now;
  std::shared_ptr<SessionHostRuntime> runtime = runtime_;
  pc.RevokeAttachments = [runtime](std::vector<cspsupervisor::ReconcileID> ids) {
    return runtime->revokePreparedReconciliationAttachments(std::move(ids));
  };
  return cspjoinruntime::RunCompanionPreparedReconciliation(connection.get(), std::move(pc));
}

}  // namespace cspsessionhosts
