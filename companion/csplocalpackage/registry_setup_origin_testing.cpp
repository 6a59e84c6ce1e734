// The origins of the registry setup run tests: a direct registry session of
// the package's companion, a committed channel of its supervisor, or a
// controller on that channel served by the real application server.
#include "companion/csplocalpackage/registry_setup_run_testing.h"

#include <memory>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "companion/agentapi/schema.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspapplication/server.h"
#include "companion/cspbootstrap/registry_session.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/registry_setup_served_controller_testing.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "testkit/application_controller.h"
#include "testkit/application_fakes.h"
#include "testkit/error_assert.h"

namespace csplocalpackage::testing_util {
namespace {

using Peer = attachsupervisor::CompanionSupervisorTestPeer;

}  // namespace

void RegistrySetupRunTest::MakeOrigin(OriginKind kind,
                                      const cspsessionhosts::ProductRunConfig& run) {
  if (kind == OriginKind::kDirect) {
    auto handler = pkg->directRegistrySetupHandler(run);
    ASSERT_NE(handler, nullptr);
    auto session =
        cspbootstrap::DirectRegistrySession::Open(base::Context::Background(), companion);
    origin = {"direct session",
              [handler, session](const cspapplication::RegistrySetupRequest& r) {
                return handler(session->Context(), session, r);
              },
              [session] { session->close(); }};
    return;
  }
  auto handler = pkg->registrySetupHandler(run);
  ASSERT_NE(handler, nullptr);
  auto sup = pkg->runtime()->supervisor();
  auto consent = attachsupervisor::testing_util::CompleteConsent();
  consent.AuthorizedAt = AtMS(nowMS - 60000);
  consent.AuthorizationExpiry = AtMS(nowMS + 3600000);
  const auto handle =
      Peer::ServeProposal(*sup, 7, attachsupervisor::testing_util::SampleProposal(), consent)
          .second;
  ASSERT_FALSE(handle.IsZero());
  if (kind == OriginKind::kController) {
    auto pair = ASSERT_VALUE(testkit::NewApplicationChannelPair());
    cspapplication::ApplicationServerConfig config;
    config.Connection = pair.CompanionConn;
    config.Secure = pair.CompanionSecure;
    config.Ledger = cspapplication::NewResourceLedger();
    config.ChannelKey = handle;
    config.Dispatcher = std::make_shared<testkit::ScriptedDispatcher>();
    // The supervisor's own resolver, which the package outlives here.
    config.Resolver = std::shared_ptr<attachsupervisor::BindingResolver>(
        std::shared_ptr<void>(), pkg->runtime()->Resolver());
    config.Contracts = agentapi::ValidateContract;
    config.RegistrySetup = handler;
    config.Context = base::Context::Background();
    auto server = ASSERT_VALUE(cspapplication::Server::New(std::move(config)));
    served = std::make_unique<ServedController>(std::move(server), std::move(pair.Controller));
    ServedController* controller = served.get();
    origin = {"application controller",
              [controller](const cspapplication::RegistrySetupRequest& r) {
                return controller->call(r);
              },
              [controller] { controller->end(); }};
    return;
  }
  // The application server's context: it ends with the channel's server.
  channelCtx.emplace(base::WithCancel(base::Context::Background()));
  const base::Context ctx = channelCtx->ctx;
  origin = {"application channel",
            [handler, ctx,
             handle](const cspapplication::RegistrySetupRequest& r) -> base::Result<std::string> {
              auto answer = handler(ctx, handle, r);
              if (!answer) return base::Fail(answer.error());
              return std::string(base::AsString(*answer));
            },
            [this] { channelCtx->cancel(); }};
}

}  // namespace csplocalpackage::testing_util
