// Host::newServeServer: the handlers of one committed channel, in the order a
// request meets them, and the application server over its dispatcher.
#include <string>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/login_adoption.h"
#include "companion/cspapplication/server.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspapplicationruntime/media_adapters.h"
#include "companion/cspapplicationruntime/native_session.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspapplicationruntime/serve_internal.h"

namespace cspapplicationruntime {

base::Result<std::shared_ptr<cspapplication::Server>> Host::newServeServer(
    const serveServerRequest& in) const {
  const attachsupervisor::CommittedApplicationBinding& binding = in.binding;
  const std::shared_ptr<BulkTransfer>& bulk = in.bulk;
  MediaAuthorities authorities;
  authorities.Roots = in.mediaRoots;
  authorities.Capabilities = binding.Capabilities;
  authorities.Customer = in.rights.Customer;
  authorities.Local = in.rights.Local;
  auto permit = MediaPermitChain(authorities, mediaPermit_);
  if (!permit) return in.undoBulk(), base::Fail(permit.error());
  cspapplication::RuntimeLeaseHandler runtimeLease;
  if (runtimeLease_ && in.customerRuntime) {
    runtimeLease =
        [cb = runtimeLease_, binding](
            const base::Context& c, const attachsupervisor::ChannelKey& key,
            const cspapplication::RuntimeLeaseRequest& request) -> base::Result<base::Bytes> {
      if (!(key == binding.Handle)) return base::Fail(ErrRuntimeLeaseUpdate);
      return cb(c, binding, request);
    };
  }

  in.stage = kStageServer;
  auto signal = MediaSignalChain(authorities, mediaSignal_);
  if (!signal) return in.undoBulk(), base::Fail(signal.error());
  cspapplication::ApplicationServerConfig config;
  config.Connection = in.connection;
  config.Secure = in.secure;
  config.Ledger = appLedger_;
  config.ChannelKey = binding.Handle;
  config.Dispatcher = in.dispatcher;
  config.Resolver = supervisor_->ApplicationBindingResolver();
  config.Contracts = contracts_;
  config.MediaPermit = *permit;
  config.MediaSignal = *signal;
  config.RegistrySetup = registrySetup_;
  config.RuntimeLease = runtimeLease;
  if (bulk) {
    config.BulkReceiver = bulk->Receiver();
    config.Bulk = bulk->Codec();
  }
  config.Context = in.operations;
  config.Now = in.maintenance;
  config.MediaNow = now_;
  auto server = cspapplication::NewServer(config);
  if (!server) {
    return in.cancelOperations(), in.undoBulk(), base::Fail(server.error());
  }
  if (bulk) {
    base::Error err = bulk->BindServer(*server);
    if (err) {
      return in.cancelOperations(), (*server)->Close(), in.undoBulk(), base::Fail(err);
    }
  }
  return server;
}

}  // namespace cspapplicationruntime
