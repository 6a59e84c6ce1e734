// LoginApplicationHost: where a paired controller's login connection enters
// the companion's own logic and, once committed, becomes an application
// channel. Built over the runtime port (session_host_runtime.h) it owns one
// login flow manager (over the vault login store), one application Host on
// the direct ("direct_companion", "companion", "companion") or phone-routed
// ("via_mobile", "hybrid", "mobile") route, its own copy of the companion's
// key (for receipts; wiped on every failing construction path and on close)
// and the connections it serves (ownedConnections).
//
// The login runtime's consent callback and the application host's hooks are
// supplied through LoginHostBindings: consent() is asked once per run (and
// once per Serve) with the caller's prompt, hooks() once at construction.
// The real ones are NewLoginHostBindings() (login_host_bindings.h), which a
// host built without bindings takes.
//
//   auto host = NewLoginApplicationHost(runtime, std::move(config), bindings);
//   (*host)->Run(ctx, conn, prompt, nullptr, 120s, now);
//   ...
//   runtime close -> host->closeRuntime(): connections closed and waited
//   for, manager closed, key copy wiped. The post-join owner is the Join
//   host's to close.
//
// States: built (registered) -> any number of runs at once and at most one
// Serve loop (the application host refuses a second) -> closed once. A run
// after the close fails with ErrLoginHostUnavailable.
//
// Thread-safe: runs execute on their callers' tasks; closeRuntime once, from
// any thread, while runs are active (it closes their connections and waits).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspcarrier/conn.h"
#include "companion/csploginflow/manager.h"
#include "companion/csploginruntime/runtime.h"
#include "companion/cspsessionhosts/login_host_types.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace cspcompanionrecords {
class ownedConnections;
}  // namespace cspcompanionrecords
namespace cspsupervisor {
class VaultLoginStore;
}  // namespace cspsupervisor

namespace cspcompanionruntime {

inline const base::FixedError ErrPersistentLoginHostUnavailable{
    "persistent Companion Login Host unavailable"};
inline const base::FixedError ErrLoginHostUnavailable{"Companion Login Host unavailable"};
inline const base::FixedError ErrLoginReadinessObserverRequired{
    "Companion Application readiness observer required"};
inline const base::FixedError ErrPostJoinLoginUnavailable{"Companion post-Join Login unavailable"};
inline const base::FixedError ErrPostJoinReadinessObserverRequired{
    "Companion post-Join readiness observer required"};
inline const base::FixedError ErrLoginListenerUnavailable{"Companion Login listener unavailable"};

class LoginApplicationHost;

// The application host's hooks of every channel this host commits.
struct LoginHostHooks {
  cspapplicationruntime::HostLocalAccessChoice LocalAccess;
  cspapplicationruntime::CustomerRuntimeCallback CustomerRuntime;
  // Used only when the host requires a customer runtime.
  cspapplicationruntime::RuntimeLeaseCallback RuntimeLease;
  cspapplicationruntime::ConnectionReceiptCallback ConnectionReceipt;
  cspapplicationruntime::ActionPolicyChoice ActionPolicy;
};

class LoginHostBindings {
 public:
  virtual ~LoginHostBindings() = default;
  // The login runtime's consent callback of one run (or one Serve loop):
  // decides over the offer summary, asking `prompt` where the person must.
  // `clock` may be empty (the system's wall clock); `ctx` is the run's
  // consent context, which ends with the run's connection where that one
  // tells its end. `connection` is the run's (none for a Serve loop): when it
  // offers the pending-consent read-ahead, that is started before the person
  // is asked, so that a controller that leaves meanwhile ends `ctx`.
  virtual csploginruntime::LocalConsent consent(LoginApplicationHost& host,
                                                cspsessionhosts::LocalLoginConsent prompt,
                                                std::function<base::WallTime()> clock,
                                                const base::Context& ctx,
                                                std::shared_ptr<cspcarrier::Conn> connection) = 0;
  // The hooks, asked once while the host is built (its runtime, manager and
  // configuration are set; the application host is not yet).
  virtual LoginHostHooks hooks(LoginApplicationHost& host) = 0;
};

class LoginApplicationHost final : public cspsessionhosts::RuntimeOwned,
                                   public std::enable_shared_from_this<LoginApplicationHost> {
 public:
  ~LoginApplicationHost() override;
  LoginApplicationHost(const LoginApplicationHost&) = delete;
  LoginApplicationHost& operator=(const LoginApplicationHost&) = delete;

  // Logs in on `connection` and serves its channel until it ends. `accepted`
  // may be empty; `clock` empty means the system's wall clock. The prompt's
  // context ends with the run's time limit, with `ctx` and, when the
  // connection tells its end (CarrierDone, join_host.h), with the
  // connection: a controller that leaves while the person is asked ends
  // its Login and closes the prompt, and no approval is kept.
  // ErrLoginHostUnavailable without a consent prompt, after close (the
  // connection is then closed) or for no connection; an error carrying an
  // application preparation stage becomes that stage's safe category (a
  // ProductConnectionStageError, product_failure.h); else the session's end
  // error as is.
  base::Error Run(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                  cspsessionhosts::LocalLoginConsent prompt,
                  csploginruntime::OfferAccepted accepted, std::chrono::nanoseconds timeout,
                  std::function<base::WallTime()> clock);
  // Run with a readiness observer, told once the channel is registered and
  // before it is served (its error ends the session);
  // ErrLoginReadinessObserverRequired without one.
  base::Error runObserved(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                          cspsessionhosts::LocalLoginConsent prompt,
                          csploginruntime::OfferAccepted accepted, std::chrono::nanoseconds timeout,
                          std::function<base::WallTime()> clock,
                          cspapplicationruntime::ReadinessObserver observer);

  // The post-join sequence of `attachment` on the relay route: the primary
  // login on the primary waiting endpoint's connection, then, when the owner
  // published a status-2 retry, the retry login; the recovery record is
  // retired only after a successful retry login. ErrPostJoinLoginUnavailable
  // at once without a post-join owner, with an ended context, an all-zero
  // attachment or no prompt; a ProductConnectionStageError of
  // "post_join_waiting" when an endpoint is missing or its wait fails (the
  // retry endpoint's absence is not an error: the primary login's result
  // stands).
  base::Error RunPostJoin(const base::Context& ctx, cspsessionhosts::LocalLoginConsent prompt,
                          csploginruntime::OfferAccepted accepted, std::chrono::nanoseconds timeout,
                          std::function<base::WallTime()> clock,
                          const attachsupervisor::AttachmentID& attachment);
  // RunPostJoin with a readiness observer for each login;
  // ErrPostJoinReadinessObserverRequired without one.
  base::Error runPostJoinObserved(const base::Context& ctx,
                                  cspsessionhosts::LocalLoginConsent prompt,
                                  csploginruntime::OfferAccepted accepted,
                                  std::chrono::nanoseconds timeout,
                                  std::function<base::WallTime()> clock,
                                  const attachsupervisor::AttachmentID& attachment,
                                  cspapplicationruntime::ReadinessObserver observer);

  // The application host's accept loop on `listener` (kept alive by the
  // caller until this returns). Each accepted connection counts as one of
  // the host's runs: closeRuntime closes the listener and those connections
  // and waits for their tasks. ErrLoginListenerUnavailable without a prompt
  // or after close (the listener is then closed).
  base::Error Serve(const base::Context& ctx, cspapplicationruntime::HostListener* listener,
                    cspsessionhosts::LocalLoginConsent prompt,
                    csploginruntime::OfferAccepted accepted, std::chrono::nanoseconds timeout,
                    std::function<base::WallTime()> clock);

  // The application host's error queue of Serve's connections.
  std::shared_ptr<cspapplicationruntime::HostErrors> Errors() const;

  // Once: closes the owned connections (waits for the runs), closes the
  // login flow manager, wipes the key copy. Later calls return at once.
  void closeRuntime() override;

  // What the bindings read; fixed at construction.
  cspsessionhosts::SessionHostRuntime& runtime() const { return *runtime_; }
  csploginflow::Manager& manager() const { return *manager_; }
  bool requireCustomerRuntime() const { return requireCustomerRuntime_; }
  bool viaMobile() const { return viaMobile_; }
  const cspidentity::Binding& companion() const { return companion_; }
  // The companion's key as the receipt signer uses it; empty after close.
  base::ByteView receiptPrivate() const { return receiptPrivate_.view(); }
  const std::shared_ptr<linkapi::Caller>& caller() const { return caller_; }
  // The post-join owner the host was built with, or none.
  const std::shared_ptr<cspcompanionrecords::PostJoinOwner>& postJoinOwner() const {
    return postJoin_;
  }
  const std::string& connectionReceiptDirectory() const { return receiptDirectory_; }

 private:
  friend base::Result<std::shared_ptr<LoginApplicationHost>> newLoginApplicationHost(
      std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime, bool viaMobile,
      cspsessionhosts::LoginApplicationConfig config, std::shared_ptr<LoginHostBindings> bindings);
  LoginApplicationHost();

  base::Error run(const base::Context& ctx, std::shared_ptr<cspcarrier::Conn> connection,
                  cspsessionhosts::LocalLoginConsent prompt,
                  csploginruntime::OfferAccepted accepted, std::chrono::nanoseconds timeout,
                  std::function<base::WallTime()> clock,
                  cspapplicationruntime::ReadinessObserver observer);
  base::Error runPostJoin(const base::Context& ctx, cspsessionhosts::LocalLoginConsent prompt,
                          csploginruntime::OfferAccepted accepted, std::chrono::nanoseconds timeout,
                          std::function<base::WallTime()> clock,
                          const attachsupervisor::AttachmentID& attachment,
                          cspapplicationruntime::ReadinessObserver observer);
  // `consentCtx` is the consent's context (the run's where no connection
  // tells its end); `connection` is the run's, none for Serve.
  csploginruntime::CompanionConfig loginConfig(const base::Context& ctx,
                                               const base::Context& consentCtx,
                                               std::shared_ptr<cspcarrier::Conn> connection,
                                               cspsessionhosts::LocalLoginConsent prompt,
                                               csploginruntime::OfferAccepted accepted,
                                               std::chrono::nanoseconds timeout,
                                               std::function<base::WallTime()> clock);

  bool requireCustomerRuntime_ = false;
  bool viaMobile_ = false;
  std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime_;
  std::unique_ptr<cspsupervisor::VaultLoginStore> store_;  // the manager's store; outlives it
  std::shared_ptr<csploginflow::Manager> manager_;
  std::shared_ptr<base::Reader> random_;  // the application host reads it; outlives it
  std::shared_ptr<cspapplicationruntime::Host> host_;
  std::shared_ptr<cspcompanionrecords::PostJoinOwner> postJoin_;
  std::shared_ptr<linkapi::Caller> caller_;
  cspidentity::Binding companion_;
  std::string receiptDirectory_;
  std::unique_ptr<cspcompanionrecords::ownedConnections> connections_;  // made with the host
  base::SecretBytes receiptPrivate_;
  std::shared_ptr<LoginHostBindings> bindings_;
  std::once_flag closeOnce_;
};

// Builds and registers the host for the direct companion route; null
// `bindings`: NewLoginHostBindings().
base::Result<std::shared_ptr<LoginApplicationHost>> NewLoginApplicationHost(
    std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime,
    cspsessionhosts::LoginApplicationConfig config, std::shared_ptr<LoginHostBindings> bindings);

// The same on the phone-routed route when `viaMobile`. Errors, in this
// order: ErrPersistentLoginHostUnavailable (no runtime, supervisor or vault
// persistence, an invalid companion binding, a key that is not 64 bytes);
// the vault login store's ("vault login persistence required" without an
// open store); the login manager's; the
// application host's (ErrHostConnectionLimit for MaximumConnections above
// 16); the registration's (the host is then closed). Nothing is left
// registered and the key copy is wiped on every error.
base::Result<std::shared_ptr<LoginApplicationHost>> newLoginApplicationHost(
    std::shared_ptr<cspsessionhosts::SessionHostRuntime> runtime, bool viaMobile,
    cspsessionhosts::LoginApplicationConfig config, std::shared_ptr<LoginHostBindings> bindings);

}  // namespace cspcompanionruntime
