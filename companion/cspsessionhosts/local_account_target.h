// The local account target: this computer as a target of the account that
// is selected in the account service at the moment the target is made.
//
// Signed in (a context selected), the account service assigns a Registry to
// the context; the target opens an external producer scope for the
// assignment's public Registry selection, prepares the product connection in
// the scope's producer package and authorizes its rendezvous endpoint with a
// service grant it requests itself, held in a localAccountEndpointAdmission.
// Signed out, the target works on the package itself and only watches the
// signed-out confirmation. When the selection changes, preparations and the
// run up to the connection's publication end, and later steps are refused.
//
// Calling order: NewLocalAccountTarget, Prepare (once, also after a failed
// one), then ServeRegistryBootstrap and Run (once) as the product host needs
// them, Close at the end. Close waits for every begun operation.
//
// The target reaches what it needs through three small ports, so it does not
// depend on how they are built:
//   - localAccountPackage: the package that prepares and runs (the parent, or
//     the scope's producer package): its product connection (prepare,
//     abandon, endpoint proof, admission slot, run), Registry time, identity,
//     run root and registry bootstrap;
//   - localAccountSelection: the captured account selection (its
//     invalidation context, WithCurrentConnection, and when signed in the
//     public Registry selection and the service grant request);
//     captureLocalAccountSelection makes the real one over accountapi;
//   - localAccountScopes: opens the external producer scope for a selection.
//
// Locks: account lock (held by localAccountSelection::withCurrentConnection
// across its step) → the target's mu or the scope's mu → the package's
// connectionMu (taken by localAccountPackage::installEndpointAdmission). The
// admission's mu is taken before the account lock and never while it is held.
//
// Errors: every refusal of the target itself is ErrLocalAccountTargetUnavailable;
// NewLocalAccountTarget turns every failure into it (the account service's
// errors are not passed on). Errors of the package's steps and of the grant
// request are returned unchanged, and so is the account's refusal inside
// withCurrent (ErrContextChanged, say).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspregistryv2/client_hooks.h"

namespace cspbootstrap {
struct ServerConfig;
}  // namespace cspbootstrap
namespace cspregistryv2 {
class Client;
struct PreparedRendezvousTicket;
}  // namespace cspregistryv2

namespace cspsessionhosts {

struct ProductRunConfig;  // product_run_config.h

inline const base::FixedError ErrLocalAccountTargetUnavailable{
    "local Companion account target unavailable"};

// A prepared product connection of a package, as the package hands it out.
class accountPreparedConnection {
 public:
  virtual ~accountPreparedConnection() = default;
};

// What a successful preparation hands the target: the prepared connection
// and its connection information's copy text.
struct accountConnectionPublication {
  std::shared_ptr<accountPreparedConnection> connection;
  std::string copyText;  // the connection information's copy text
};

struct LocalAccountTargetView {
  accountConnectionPublication Publication;
  // The binding of the preparing package's companion identity.
  cspidentity::Binding Identity;
  std::string RunRoot;
};

// The three run observers of RunProductConnectionObserved: once the relay
// opened, once the route is published, once the controller's Login has
// authenticated. An observer's error ends the run with it (so an observer
// can refuse the connection).
struct ProductRunObservers {
  std::function<base::Error()> relayOpened;
  std::function<base::Error()> routePublished;
  std::function<base::Error()> ready;
};

class localAccountEndpointAdmission;
class LocalAccountTarget;

// What the target needs of a package.
class localAccountPackage {
 public:
  virtual ~localAccountPackage() = default;
  virtual bool hasRuntime() const = 0;
  virtual bool sharesRuntime() const = 0;
  virtual bool producerRegistrationOpen() const = 0;
  // Ends when the package closes.
  virtual base::Context producerContext() const = 0;
  virtual base::Result<base::WallTime> RegistryTime() const = 0;
  virtual std::string RunRoot() const = 0;
  // The existing companion identity (never made here).
  virtual base::Result<cspidentity::Binding> existingCompanionIdentity() = 0;
  virtual base::Result<accountConnectionPublication> PrepareProductConnection(
      const base::Context& ctx) = 0;
  virtual void AbandonPreparedProductConnection(
      const std::shared_ptr<accountPreparedConnection>& c) = 0;
  // The prepared connection, read under the package's connectionMu.
  virtual std::shared_ptr<accountPreparedConnection> preparedConnection() = 0;
  // The endpoint proof of the prepared, not yet claimed connection, and the
  // first 32 bytes of the companion identity key in its verified trust.
  virtual base::Result<base::SecretBytes> prepareProductEndpointProof(
      const base::Context& ctx, const std::shared_ptr<accountPreparedConnection>& c) = 0;
  virtual base::Result<std::array<std::uint8_t, 32>> endpointPublicKey(
      const std::shared_ptr<accountPreparedConnection>& c) = 0;
  // Under connectionMu: refuses unless `c` is still the current connection
  // and has no admission and `admit` passes; then installs `admission` on it.
  virtual base::Error installEndpointAdmission(
      const std::shared_ptr<accountPreparedConnection>& c,
      std::shared_ptr<localAccountEndpointAdmission> admission,
      const std::function<base::Error()>& admit) = 0;
  // Under connectionMu: the connection is current, claimed and running, and
  // (when `client` is given) `client` is the Registry client of its post-join
  // owner.
  virtual base::Error requireClaimedConnection(const std::shared_ptr<accountPreparedConnection>& c,
                                               const cspregistryv2::Client* client) = 0;
  // The connection's encoded product release statement.
  virtual base::Bytes productRelease(const std::shared_ptr<accountPreparedConnection>& c) = 0;
  virtual base::Error ServeProductRegistryBootstrap(const base::Context& ctx, bool publicRelay,
                                                    cspbootstrap::ServerConfig serverConfig,
                                                    const ProductRunConfig& run) = 0;
  virtual base::Error RunProductConnectionObserved(const base::Context& ctx,
                                                   const ProductRunObservers& observers,
                                                   const ProductRunConfig& run) = 0;
  // The local account target that made this package (a scope's producer
  // package), recorded once it is made.
  virtual void recordLocalAccountTarget(std::weak_ptr<LocalAccountTarget> target) = 0;
  virtual std::shared_ptr<LocalAccountTarget> localAccountTarget() const = 0;
};

// A Registry service grant for the endpoint (the account service's).
class localAccountGrant {
 public:
  virtual ~localAccountGrant() = default;
  virtual base::Error RequireForNewAdmission(base::WallTime now) const = 0;
  virtual base::Result<std::string> CompactForNewAdmission(base::WallTime now) const = 0;
  // Under the account lock; runs `use` only when the grant admits `compact`
  // and `proof` at clock().
  virtual base::Error UseForNewAdmission(const base::Context& ctx, std::string_view compact,
                                         base::ByteView proof,
                                         const std::function<base::WallTime()>& clock,
                                         const std::function<base::Error()>& use) const = 0;
};

using AccountCurrencyCheck = std::function<base::Error()>;
using AccountStep = std::function<base::Error(const AccountCurrencyCheck&)>;

// The selection captured when the target is made.
class localAccountSelection {
 public:
  virtual ~localAccountSelection() = default;
  virtual bool signedIn() const = 0;
  // Ends when the selection stops being current.
  virtual base::Context invalidation() const = 0;
  // Runs `step` under the account lock while the selection is current,
  // handing it a check that fails once it no longer is.
  virtual base::Error withCurrentConnection(const base::Context& ctx, const AccountStep& step) = 0;
  // Signed in only: the assignment's public Registry selection (a copy).
  virtual base::Result<base::SecretBytes> publicRegistrySelection() = 0;
  // Signed in only: a grant for the endpoint `publicKey` with proof digest
  // `proofSHA256`, role "qs-companion", operation "rendezvous_endpoint".
  virtual base::Result<std::shared_ptr<localAccountGrant>> requestServiceGrant(
      const base::Context& ctx, const std::array<std::uint8_t, 32>& publicKey,
      const std::array<std::uint8_t, 32>& proofSHA256) = 0;
};

// An open external producer scope.
class localAccountScope {
 public:
  virtual ~localAccountScope() = default;
  virtual std::shared_ptr<localAccountPackage> producerPackage() const = 0;
  virtual localAccountPackage* parentPackage() const = 0;
  // Under the scope's mu: refuses when closed or already holding an
  // admission; calls `install` (which takes the package's connectionMu) and
  // keeps `admission` when it succeeds.
  virtual base::Error installEndpointAdmission(
      std::shared_ptr<localAccountEndpointAdmission> admission,
      const std::function<base::Error()>& install) = 0;
  virtual base::Error Close() = 0;
};

class localAccountScopes {
 public:
  virtual ~localAccountScopes() = default;
  // Opens a scope of `parent` for the public Registry selection `selection`.
  virtual base::Result<std::shared_ptr<localAccountScope>> newExternalProductScope(
      const base::Context& ctx, const std::shared_ptr<localAccountPackage>& parent,
      base::ByteView selection) = 0;
};

class LocalAccountTarget : public std::enable_shared_from_this<LocalAccountTarget> {
 public:
  ~LocalAccountTarget();
  LocalAccountTarget(const LocalAccountTarget&) = delete;
  LocalAccountTarget& operator=(const LocalAccountTarget&) = delete;

  // Prepares the product connection in the target's package (signed in: with
  // the endpoint's grant installed). At most once per target, also after a
  // failure. Errors: ErrLocalAccountTargetUnavailable; the package's and the
  // grant's errors unchanged; the account's refusal.
  base::Result<LocalAccountTargetView> Prepare(const base::Context& ctx);
  // The upper bound of the target's package's authenticated Registry time.
  base::Result<base::WallTime> RegistryTime() const;
  // Serves a registry bootstrap on the target's package; readiness is then
  // published only while the selection is current. A run configuration that
  // already carries an account readiness hook is refused. The hook is set on
  // a copy: `run` stays as it is, so the caller may hand the same
  // configuration to every setup and to Run.
  base::Error ServeRegistryBootstrap(const base::Context& ctx, bool publicRelay,
                                     cspbootstrap::ServerConfig serverConfig, ProductRunConfig run);
  // Runs the prepared connection (once), with the hook on its own copy of
  // `run`. A selection change ends the run only until the connection is
  // published as ready. Needs all three observers and a run configuration
  // without an account readiness hook.
  base::Error Run(const base::Context& ctx, const ProductRunObservers& observers,
                  ProductRunConfig run);
  // Once: refuses new operations, waits for begun ones, then closes the scope
  // (its error is the result) or, signed out, abandons the prepared
  // connection. The destructor closes a target not closed before.
  base::Error Close();

  std::string String() const { return "Telvora local account target [redacted]"; }

  // ---- Used by the package, the scope and the admission ----------------------
  const std::shared_ptr<localAccountPackage>& local() const { return local_; }
  localAccountPackage* parent() const { return parent_.get(); }
  const std::shared_ptr<localAccountScope>& scope() const { return scope_; }
  bool signedIn() const { return selection_ && selection_->signedIn(); }
  // Not closed, its context alive, and the selection current.
  bool currentForSetups(const base::Context& ctx);
  base::Error withCurrent(const base::Context& ctx,
                          const std::function<base::Error(const AccountCurrencyCheck&)>& action);

 private:
  friend base::Result<std::shared_ptr<LocalAccountTarget>> NewLocalAccountTarget(
      const base::Context&, const std::shared_ptr<localAccountPackage>&,
      std::shared_ptr<localAccountSelection>, localAccountScopes&);
  LocalAccountTarget() = default;

  struct operation {
    base::Context ctx;
    std::function<void()> done;
  };
  base::Result<operation> begin(const base::Context& ctx);
  base::Error publishCurrent(const base::Context& ctx, const std::function<void()>& after,
                             const std::function<base::Error()>& publish);
  base::Error prepareAccountEndpoint(const base::Context& ctx);
  base::Error closeOnce();

  mutable std::mutex mu_;
  std::shared_ptr<localAccountPackage> parent_;
  std::shared_ptr<localAccountPackage> local_;
  std::shared_ptr<localAccountSelection> selection_;
  base::Context invalid_;
  std::shared_ptr<localAccountScope> scope_;
  accountConnectionPublication publication_;  // under mu_
  base::Context ctx_;
  std::function<void()> cancel_;
  std::function<bool()> stopParent_;
  bool preparing_ = false, prepared_ = false, running_ = false, closed_ = false;  // under mu_
  base::WaitGroup uses_;
  std::once_flag once_;
  base::Error err_;
};

void PrintTo(const LocalAccountTarget&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const LocalAccountTarget&);

// Makes a target for the package `parent`, which must have a Runtime of its
// own, a live producer context and its producer registration open, with the
// captured `selection` (exactly one of signed in or signed out). Signed in,
// opens the scope through `scopes`. Every failure:
// ErrLocalAccountTargetUnavailable (an opened scope is closed again).
base::Result<std::shared_ptr<LocalAccountTarget>> NewLocalAccountTarget(
    const base::Context& ctx, const std::shared_ptr<localAccountPackage>& parent,
    std::shared_ptr<localAccountSelection> selection, localAccountScopes& scopes);

// Whether `package` may own registry setups and external scopes now: a
// package with its own Runtime always; one that shares its Runtime only while
// the local account target that made it is open, signed in, its scope has
// this package as producer and the target's parent as parent, and the
// selection is current.
bool registrySetupOwnerCurrent(localAccountPackage* package, const base::Context& ctx);

// The endpoint admission of a signed-in target's prepared connection: the
// grant, its compact text and a copy of the endpoint proof (wiped by close).
// The connection's initial relay asks it for its ticket (prepareTicket).
class localAccountEndpointAdmission
    : public cspcompanionrecords::productEndpointAdmission,
      public cspregistryv2::AccountAdmissionWriteGate,
      public std::enable_shared_from_this<localAccountEndpointAdmission> {
 public:
  localAccountEndpointAdmission(std::weak_ptr<LocalAccountTarget> target,
                                std::shared_ptr<localAccountPackage> package,
                                std::shared_ptr<accountPreparedConnection> active,
                                base::SecretBytes proof, std::shared_ptr<localAccountGrant> grant,
                                std::string compact);
  ~localAccountEndpointAdmission() override;

  // An account rendezvous ticket for the claimed, running connection.
  base::Result<cspregistryv2::PreparedRendezvousTicket> prepareTicket(
      const base::Context& ctx, const cspregistryv2::Client& client) override;
  // The registry client's write gate: only the stored compact text and proof
  // pass, checked against the package's Registry time (not `now`); the write
  // runs only while the context is alive and the connection claimed.
  base::Error UseForNewAdmission(const base::Context& ctx, std::string_view compact,
                                 base::ByteView proof, const std::function<base::WallTime()>& now,
                                 const std::function<base::Error()>& write) override;
  // Called by prepareTicket under the admission's mu.
  base::Error requireClaimedTicketEndpoint(const cspregistryv2::Client* client);
  // Marks it closed and wipes the proof; drops the grant, the compact text,
  // the package and the connection (the package may keep the admission).
  void close() override;

  std::string String() const { return "Telvora local endpoint admission [redacted]"; }

 private:
  std::mutex mu_;
  std::weak_ptr<LocalAccountTarget> target_;
  std::shared_ptr<localAccountPackage> package_;
  std::shared_ptr<accountPreparedConnection> active_;
  base::SecretBytes proof_;
  std::shared_ptr<localAccountGrant> grant_;
  std::string compact_;
  bool closed_ = false;
};

void PrintTo(const localAccountEndpointAdmission&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const localAccountEndpointAdmission&);

}  // namespace cspsessionhosts
