// The Login host's runs: Run and RunPostJoin on one connection each, and
// Serve's accept loop, every one counted among the host's connections.
#include "companion/cspcompanionruntime/login_host.h"

#include <utility>

#include "base/clock.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspcompanionrecords/owned_connections.h"
#include "companion/cspcompanionrecords/post_join_owner.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspsessionhosts/join_host.h"

namespace cspcompanionruntime {

namespace {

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
