#include "companion/cspcompanionruntime/login_host.h"

#include <utility>

#include "base/clock.h"
#include "companion/agentapi/schema.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspcompanionrecords/post_join_owner.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspcompanionruntime/login_host_bindings.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/csppostjoin/prepared_route_set.h"
#include "companion/cspsessionhosts/join_host.h"
#include "companion/cspsessionhosts/product_curl_application.h"
#include "companion/cspsupervisor/postjoin_route_set.h"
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

// The runtime's endpoint catalog manager as the application host publishes
// through it and stands it in front of the channel's calls.
class catalogAdapter final : public cspapplicationruntime::EndpointCatalogManager {
 public:
  explicit catalogAdapter(std::shared_ptr<cspsessionhosts::EndpointCatalogManager> manager)
      : manager_(std::move(manager)) {}
  base::Error Publish(const attachsupervisor::AttachmentID& attachment,
                      const attachsupervisor::BootGeneration& boot, std::string_view endpoint,
                      std::string_view state, std::string_view reason, base::WallTime at) override {
    base::Error err = manager_->Publish(endpoint, state, reason, attachment, boot, at);
    if (base::Is(err, cspendpointcatalog::ErrAvailabilityUnchanged))
      return cspapplicationruntime::ErrAvailabilityUnchanged;
    return err;
  }
  std::shared_ptr<linkapi::OperationInterceptor> Interceptor() override { return manager_; }

 private:
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> manager_;
};

// A connection Serve accepted, counted as one of the host's runs until the
// application host lets go of it (its accept loop's task has ended). The
// host's close closes the connection beneath. Keeps the host alive: the
// accept loop's tasks may still unwind after Serve returned.
class servedConn final : public cspcarrier::Conn {
 public:
  servedConn(std::shared_ptr<cspcarrier::Conn> conn, std::shared_ptr<LoginApplicationHost> host,
             cspcompanionrecords::ownedConnections& set)
      : conn_(std::move(conn)), host_(std::move(host)), set_(set) {}
  ~servedConn() override { set_.endConnection(conn_.get()); }

  base::IOResult Read(base::MutableByteView buf) override { return conn_->Read(buf); }
  base::IOResult Write(base::ByteView data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return conn_->LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override {
    return conn_->SetWriteDeadline(t);
  }
  platform::Fd DuplicateSocket() const override { return conn_->DuplicateSocket(); }

 private:
  std::shared_ptr<cspcarrier::Conn> conn_;
  std::shared_ptr<LoginApplicationHost> host_;
  cspcompanionrecords::ownedConnections& set_;
};

// The caller's listener as Serve hands it to the application host: every
// accepted connection is registered with the host's owned connections, so
// that the host's close closes and waits for it like a Run's. A connection
// accepted while the host closes is closed (by the set) and not handed on.
class servedListener final : public cspapplicationruntime::HostListener {
 public:
  servedListener(cspapplicationruntime::HostListener* listener,
                 std::shared_ptr<LoginApplicationHost> host,
                 cspcompanionrecords::ownedConnections& set)
      : listener_(listener), host_(std::move(host)), set_(set) {}
  base::Result<std::unique_ptr<cspcarrier::Conn>> Accept(const base::Context& ctx) override {
    for (;;) {
      auto accepted = listener_->Accept(ctx);
      if (!accepted) return accepted;
      std::shared_ptr<cspcarrier::Conn> conn(std::move(*accepted));
      if (set_.beginConnection(conn)) continue;  // closing: the listener's next Accept fails
      return std::unique_ptr<cspcarrier::Conn>(
          std::make_unique<servedConn>(std::move(conn), host_, set_));
    }
  }
  void Close() override { listener_->Close(); }
  bool IsClosedError(const base::Error& err) const override {
    return listener_->IsClosedError(err);
  }

 private:
  cspapplicationruntime::HostListener* listener_;
  std::shared_ptr<LoginApplicationHost> host_;
  cspcompanionrecords::ownedConnections& set_;
};

constexpr std::string_view kStagePostJoinWaiting = "post_join_waiting";

// The run's result as the host returns it: an error carrying an application
// preparation stage becomes that stage's safe category; any other error (or
// none) is returned as is.
base::Error loginRunResult(const base::Error& err) {
  if (!err || cspapplicationruntime::PreparationFailureStage(err).empty()) return err;
  return cspcompanionrecords::safeProductFailureCategory(err, err);
}

bool constructible(const cspsessionhosts::SessionHostRuntime* runtime,
                   const cspsessionhosts::LoginApplicationConfig& c) {
  if (runtime == nullptr || !runtime->supervisor() || runtime->persistence() == nullptr)
    return false;
  if (c.Companion.Validate()) return false;
  return c.CompanionPrivate.size() == 64;
}

// Closes a post-join endpoint on every way out of a wait.
struct closeWaiting {
  std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> w;
  ~closeWaiting() {
    if (w) w->Close();
  }
};

// Waits on `w` for the paired connection; the endpoint is closed afterwards.
std::shared_ptr<cspcarrier::Conn> awaitPaired(
    const base::Context& ctx, std::shared_ptr<cspcompanionrecords::productPostJoinWaiting> w) {
  closeWaiting closer{std::move(w)};
  auto paired = closer.w->AwaitPaired(ctx);
  return paired ? *paired : nullptr;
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
  cspsupervisor::RouteSetRestorer restorer =
      [](base::ByteView routeSet, base::ByteView context, base::ByteView binding,
         base::ByteView authority,
         base::ByteView key) -> base::Result<std::unique_ptr<cspsupervisor::PreparedRouteSet>> {
    auto restored =
        csppostjoin::RestorePreparedRouteSet(routeSet, context, binding, authority, key);
    if (!restored) return base::Fail(restored.error());
    return std::make_unique<cspsupervisor::PostJoinRouteSet>(std::move(*restored));
  };
  auto store = cspsupervisor::NewVaultLoginStore(shared, config.CompanionPrivate.view(),
                                                 base::SystemRandom(), base::SystemWallClock(),
                                                 std::move(restorer));
  if (!store) return base::Fail(store.error());
  host->store_ = std::make_unique<cspsupervisor::VaultLoginStore>(std::move(*store));

  auto supervisor = runtime->supervisor();
  csploginflow::Config flow;
  flow.Companion = config.Companion;
  flow.CompanionPrivate = config.CompanionPrivate.view();  // the manager copies it
  flow.BootGeneration = supervisor->BootGeneration().bytes();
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
    app.EndpointCatalog = std::make_shared<catalogAdapter>(std::move(catalog));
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

LoginApplicationHost::LoginApplicationHost()
    : connections_(std::make_unique<cspcompanionrecords::ownedConnections>()) {}

LoginApplicationHost::~LoginApplicationHost() {
  if (manager_) (void)manager_->Close();
  receiptPrivate_.Clear();
}

void LoginApplicationHost::closeRuntime() {
  std::call_once(closeOnce_, [this] {
    connections_->close();
    if (manager_) (void)manager_->Close();
    receiptPrivate_.Clear();
  });
}

std::shared_ptr<cspapplicationruntime::HostErrors> LoginApplicationHost::Errors() const {
  return host_ ? host_->Errors() : nullptr;
}

csploginruntime::CompanionConfig LoginApplicationHost::loginConfig(
    const base::Context& ctx, const base::Context& consentCtx,
    std::shared_ptr<cspcarrier::Conn> connection, cspsessionhosts::LocalLoginConsent prompt,
    csploginruntime::OfferAccepted accepted, std::chrono::nanoseconds timeout,
    std::function<base::WallTime()> clock) {
  csploginruntime::CompanionConfig login;
  login.Manager = manager_.get();
  login.Confirm =
      bindings_->consent(*this, std::move(prompt), clock, consentCtx, std::move(connection));
  login.Accepted = std::move(accepted);
  login.Timeout = timeout;
  login.Now = std::move(clock);
  login.Context = ctx;
  return login;
}

base::Error LoginApplicationHost::Run(const base::Context& ctx,
                                      std::shared_ptr<cspcarrier::Conn> connection,
                                      cspsessionhosts::LocalLoginConsent prompt,
                                      csploginruntime::OfferAccepted accepted,
                                      std::chrono::nanoseconds timeout,
                                      std::function<base::WallTime()> clock) {
  return run(ctx, std::move(connection), std::move(prompt), std::move(accepted), timeout,
             std::move(clock), nullptr);
}

base::Error LoginApplicationHost::runObserved(const base::Context& ctx,
                                              std::shared_ptr<cspcarrier::Conn> connection,
                                              cspsessionhosts::LocalLoginConsent prompt,
                                              csploginruntime::OfferAccepted accepted,
                                              std::chrono::nanoseconds timeout,
                                              std::function<base::WallTime()> clock,
                                              cspapplicationruntime::ReadinessObserver observer) {
  if (!observer) return ErrLoginReadinessObserverRequired;
  return run(ctx, std::move(connection), std::move(prompt), std::move(accepted), timeout,
             std::move(clock), std::move(observer));
}

base::Error LoginApplicationHost::run(const base::Context& ctx,
                                      std::shared_ptr<cspcarrier::Conn> connection,
                                      cspsessionhosts::LocalLoginConsent prompt,
                                      csploginruntime::OfferAccepted accepted,
                                      std::chrono::nanoseconds timeout,
                                      std::function<base::WallTime()> clock,
                                      cspapplicationruntime::ReadinessObserver observer) {
  if (!manager_ || !host_ || !prompt || !connection) return ErrLoginHostUnavailable;
  if (connections_->beginConnection(connection)) return ErrLoginHostUnavailable;
  struct endRun {
    cspcompanionrecords::ownedConnections& set;
    const cspcarrier::Conn* conn;
    ~endRun() { set.endConnection(conn); }
  } end{*connections_, connection.get()};

  // The person is asked no longer than the Login may take, nor after its
  // controller has gone.
  struct consentContext {
    base::CancelableContext ctx;
    base::ContextLink carrier;
    ~consentContext() {
      carrier.Undo();
      ctx.cancel();
    }
  } consent{base::WithTimeout(ctx, csploginruntime::NormalizedTimeout(timeout),
                              base::SystemContinuousClock()),
            {}};
  if (const auto* done = dynamic_cast<const cspsessionhosts::CarrierDone*>(connection.get()))
    if (auto signal = done->carrierDone()) consent.carrier = consent.ctx.cancel.Link(*signal);

  auto login = loginConfig(ctx, consent.ctx.ctx, connection, std::move(prompt), std::move(accepted),
                           timeout, std::move(clock));
  base::Error err =
      observer ? host_->RunCompanionObserved(ctx, connection, std::move(login), std::move(observer))
               : host_->RunCompanion(ctx, connection, std::move(login));
  return loginRunResult(err);
}

base::Error LoginApplicationHost::RunPostJoin(const base::Context& ctx,
                                              cspsessionhosts::LocalLoginConsent prompt,
                                              csploginruntime::OfferAccepted accepted,
                                              std::chrono::nanoseconds timeout,
                                              std::function<base::WallTime()> clock,
                                              const attachsupervisor::AttachmentID& attachment) {
  return runPostJoin(ctx, std::move(prompt), std::move(accepted), timeout, std::move(clock),
                     attachment, nullptr);
}

base::Error LoginApplicationHost::runPostJoinObserved(
    const base::Context& ctx, cspsessionhosts::LocalLoginConsent prompt,
    csploginruntime::OfferAccepted accepted, std::chrono::nanoseconds timeout,
    std::function<base::WallTime()> clock, const attachsupervisor::AttachmentID& attachment,
    cspapplicationruntime::ReadinessObserver observer) {
  if (!observer) return ErrPostJoinReadinessObserverRequired;
  return runPostJoin(ctx, std::move(prompt), std::move(accepted), timeout, std::move(clock),
                     attachment, std::move(observer));
}

base::Error LoginApplicationHost::runPostJoin(const base::Context& ctx,
                                              cspsessionhosts::LocalLoginConsent prompt,
                                              csploginruntime::OfferAccepted accepted,
                                              std::chrono::nanoseconds timeout,
                                              std::function<base::WallTime()> clock,
                                              const attachsupervisor::AttachmentID& attachment,
                                              cspapplicationruntime::ReadinessObserver observer) {
  if (!postJoin_ || ctx.Err() || attachment.IsZero() || !prompt) return ErrPostJoinLoginUnavailable;
  auto primary = postJoin_->takePrimaryWaiting(attachment);
  if (!primary || !*primary)
    return cspcompanionrecords::newProductConnectionStageError(kStagePostJoinWaiting);
  auto connection = awaitPaired(ctx, std::move(*primary));
  if (!connection) {
    (void)postJoin_->finishPostJoinLogin(attachment, false);
    return cspcompanionrecords::newProductConnectionStageError(kStagePostJoinWaiting);
  }
  auto login = [&](std::shared_ptr<cspcarrier::Conn> conn) {
    base::Error err = run(ctx, conn, prompt, accepted, timeout, clock, observer);
    (void)conn->Close();
    return err;
  };
  base::Error primaryErr = login(std::move(connection));

  auto retry = postJoin_->takePublishedStatus2Retry(attachment);
  if (!retry || !*retry) {
    (void)postJoin_->finishPostJoinLogin(attachment, false);
    return primaryErr;
  }
  auto retryConnection = awaitPaired(ctx, std::move(*retry));
  if (!retryConnection) {
    (void)postJoin_->finishPostJoinLogin(attachment, false);
    return cspcompanionrecords::newProductConnectionStageError(kStagePostJoinWaiting);
  }
  base::Error retryErr = login(std::move(retryConnection));
  base::Error finishErr = postJoin_->finishPostJoinLogin(attachment, !retryErr);
  return base::Join({retryErr, finishErr});
}

base::Error LoginApplicationHost::Serve(const base::Context& ctx,
                                        cspapplicationruntime::HostListener* listener,
                                        cspsessionhosts::LocalLoginConsent prompt,
                                        csploginruntime::OfferAccepted accepted,
                                        std::chrono::nanoseconds timeout,
                                        std::function<base::WallTime()> clock) {
  if (!manager_ || !host_ || !prompt || listener == nullptr) return ErrLoginListenerUnavailable;
  if (connections_->beginListener(listener)) return ErrLoginListenerUnavailable;
  struct endServe {
    cspcompanionrecords::ownedConnections& set;
    const cspapplicationruntime::HostListener* listener;
    ~endServe() { set.endListener(listener); }
  } end{*connections_, listener};
  servedListener served(listener, shared_from_this(), *connections_);
  return host_->Serve(ctx, &served,
                      loginConfig(ctx, ctx, nullptr, std::move(prompt), std::move(accepted),
                                  timeout, std::move(clock)));
}

}  // namespace cspcompanionruntime
