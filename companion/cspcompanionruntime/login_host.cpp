#include "companion/cspcompanionruntime/login_host.h"

#include <utility>

#include "base/clock.h"
#include "companion/agentapi/schema.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspcompanionruntime/login_host_boot_generation.h"
#include "companion/cspcompanionruntime/login_host_catalog.h"
#include "companion/cspcompanionruntime/login_host_route_set.h"
#include "companion/cspsupervisor/vault_login_store.h"

namespace cspcompanionruntime {

namespace {

// The configuration's random source as the application host reads it.
class randomReader final : public base::Reader {
 public:
  explicit randomReader(base::Random* random) : random_(random) {}
  base::IOResult Read(base::MutableByteView buf) override {
    random_->Fill(buf);
    return {static_cast<std::int64_t>(buf.size()), base::Error()};
  }

 private:
  base::Random* random_;
};

bool constructible(const cspsessionhosts::SessionHostRuntime* runtime,
                   const cspsessionhosts::LoginApplicationConfig& c) {
  if (runtime == nullptr || !runtime->supervisor() || runtime->persistence() == nullptr)
    return false;
  if (c.Companion.Validate()) return false;
  return c.CompanionPrivate.size() == 64;
}

}  // namespace

base::Result<std::shared_ptr<LoginApplicationHost>> NewLoginApplicationHost(
    std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime,
    cspsessionhosts::LoginApplicationConfig config, std::shared_ptr<LoginHostBindings> bindings) {
  return newLoginApplicationHost(std::move(runtime), false, std::move(config), std::move(bindings));
}

base::Result<std::shared_ptr<LoginApplicationHost>> newLoginApplicationHost(
    std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime, bool viaMobile,
    cspsessionhosts::LoginApplicationConfig config, std::shared_ptr<LoginHostBindings> bindings) {
  // The config's key is SecretBytes: it wipes when `config` goes out of scope
  // on every path below.
  if (!constructible(runtime.get(), config)) return base::Fail(ErrPersistentLoginHostUnavailable);
  if (!bindings) bindings = NewLoginHostBindings();

  auto host = std::shared_ptr<LoginApplicationHost>(new LoginApplicationHost());
  // Not owned: the runtime keeps its persistence for longer than any host.
  // A persistence without an open store is refused by the store ("vault
  // login persistence required").
  std::shared_ptr<cspsupervisor::VaultPersistence> shared(std::shared_ptr<void>(),
                                                          runtime->persistence());
  // A post-join enrolment persisted its signed route set; the store checks
  // it again at each Login, which needs the route set restored as the
  // route authority prepared it.
  cspsupervisor::RouteSetRestorer restorer = loginHostRouteSetRestorer();
  auto store = cspsupervisor::NewVaultLoginStore(shared, config.CompanionPrivate.view(),
                                                 base::SystemRandom(), base::SystemWallClock(),
                                                 std::move(restorer));
  if (!store) return base::Fail(store.error());
  host->store_ = std::make_unique<cspsupervisor::VaultLoginStore>(std::move(*store));

  auto supervisor = runtime->supervisor();
  csploginflow::Config flow;
  flow.Companion = config.Companion;
  flow.CompanionPrivate = config.CompanionPrivate.view();  // the manager copies it
  flow.BootGeneration = loginHostBootGeneration(*supervisor).bytes();
  flow.MaximumPending = config.MaximumPending;
  flow.Store = host->store_.get();
  flow.Random = config.Random;
  flow.ApplicationEndpointID = config.EndpointID;
  flow.Status2 = config.status2;
  flow.DirectStatus2 = config.directStatus2;
  auto manager = csploginflow::New(flow);
  if (!manager) return base::Fail(manager.error());

  host->requireCustomerRuntime_ = config.requireCustomerRuntime;
  host->viaMobile_ = viaMobile;
  host->runtime_ = runtime;
  host->manager_ = std::move(*manager);
  host->companion_ = config.Companion;
  host->caller_ = config.Caller;
  host->receiptDirectory_ = config.ConnectionReceiptDirectory;
  host->receiptPrivate_ = config.CompanionPrivate.Clone();
  host->postJoin_ = std::move(config.postJoin);
  host->bindings_ = std::move(bindings);

  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<LoginApplicationHost>> {
    host->receiptPrivate_.Clear();
    (void)host->manager_->Close();
    return base::Fail(std::move(err));
  };
  LoginHostHooks hooks = host->bindings_->hooks(*host);
  cspapplicationruntime::HostConfig app;
  app.Supervisor = supervisor;
  app.Caller = config.Caller;
  app.Interceptor = runtime->startLink();
  if (auto catalog = runtime->endpointAPI())
    app.EndpointCatalog = loginHostEndpointCatalog(std::move(catalog));
  app.EndpointID = config.EndpointID;
  // Shared by every run: the reader must live as long as the host.
  auto random =
      std::make_shared<randomReader>(config.Random ? config.Random : &base::SystemRandom());
  app.Random = random.get();
  app.Now = config.Now;
  app.MaximumConnections = config.MaximumConnections;
  app.MediaPermit = std::move(config.mediaPermit);
  app.MediaSignal = std::move(config.mediaSignal);
  app.RegistrySetup = std::move(config.registrySetup);
  app.LocalAccess = std::move(hooks.LocalAccess);
  app.CustomerRuntime = std::move(hooks.CustomerRuntime);
  if (config.requireCustomerRuntime) app.RuntimeLease = std::move(hooks.RuntimeLease);
  app.ConnectionReceipt = std::move(hooks.ConnectionReceipt);
  app.ActionPolicy = std::move(hooks.ActionPolicy);
  app.Contracts = agentapi::ValidateContract;
  auto built = viaMobile
                   ? cspapplicationruntime::newHost(cspapplicationruntime::kRouteViaMobile,
                                                    "hybrid", "mobile", std::move(app))
                   : cspapplicationruntime::newHost(cspapplicationruntime::kRouteDirectCompanion,
                                                    "companion", "companion", std::move(app));
  if (!built) return fail(built.error());
  host->host_ = std::move(*built);
  host->random_ = std::move(random);

  if (base::Error err = runtime->registerOwned(host)) {
    host->closeRuntime();
    return base::Fail(err);
  }
  return host;
}

}  // namespace cspcompanionruntime
