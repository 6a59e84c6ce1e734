// LocalPackage: the open portable package. Opening composes, in a fixed
// order, the private "data" and "run" directories (portable_root.h), the
// vault, the settings record, the start-up recovery of interrupted status-2
// work, this process's run directory, the Runtime (unless a shared one is
// handed in), the registry trust store, the continuous clock, the process
// boot identity, the connection issuance store and the package's Registry
// time (package_registry_time.h). Every product path hangs off one package;
// Close tears it down in reverse and removes the run directory.
//
// Open, in order (each failure ends the open with the error shown, or the
// step's own):
//    1 gate, root and passphrase present, else ErrPackageConfig
//    2 the configuration's relay choice normalised
//    3 securePackageRoot
//    4 "data", then "run" made private (ensurePrivateDirectory)
//    5 the open's time from the configuration's clock (the system's when
//      none); zero: ErrPackageClock
//    6 "data/vault" read with lstat: created when absent and CreateVault,
//      else ErrVaultMissing; with CreateVault, a root that no create
//      finished (cspvault::CreateUnfinished: a first start killed on its
//      way) is created anew like an absent one, the vault's create removing
//      what the killed one left; present with InitialSettings:
//      ErrInitialSettingsReplace (unless InitialSettingsWhereNone); present: opened (an unfinished
//      root: cspvault::ErrIncompleteVault). From here the vault is closed again on failure.
//    7 a vault created here with InitialSettings, or an opened one without a
//      settings record with InitialSettingsWhereNone: they must validate with
//      revision 1 and update time 0 (ErrInitialSettings) and are written as
//      settings revision 1 at the open's time
//    8 settings loaded
//    9 a relay choice that differs from the stored one (normalised, empty
//      is "auto") is staged as the next settings revision; a blank choice
//      keeps the stored one
//   10 cleanupStaleRuns (after the vault's exclusive lock of step 6, so two
//      processes never clear each other's run directories)
//   11 interrupted status-2 work retired at the system wall time (not the
//      configuration's clock); any error: ErrPackageStatus2Recovery
//   12 createRunRoot; from here it is removed again on failure
//   13 an own Runtime (newLocalRuntime); from here it is closed with
//      "local_package_initialization_failed" on failure
//   14 the registry trust store on the vault (the bootstrap store)
//   15 a continuous clock
//   16 a 32-byte process boot identity; all zero: ErrPackageBootIdentity
//   17 the authority lock and the connection issuance store, settled once
//   18 Registry time, and the trust store on its bounds
//   19 the issuance store's wall clock (and an own runtime's owner clock)
//      set to Registry time
//   20 the producer context made, and the producer authority on it
//      (producer_registration.h) over the package's vault, trust store,
//      authority lock and issuance store; an own runtime reads the packaged
//      product release from the embedded product trust
// The undo of a failed open runs in reverse: the own runtime closed, the run
// directory removed, the vault closed. The data and run directories, a new
// vault and settings written during the open stay.
//
// Close runs once; a second call waits for the first and returns its error.
// Every step runs and the errors are joined in order:
//   1 the producer context cancelled and the producer authority closed: its
//     closing mark set, every producer use awaited with no lock held, then
//     its registrations forgotten under the authority lock
//   2 the installation authority's signer closed (under the cell's lock)
//   3 Registry time stopped
//   4 an own runtime closed with "local_package_stop" (a shared one stays)
//   5 the vault closed (its error only when there is none yet)
//   6 the run directory removed (likewise)
// No package lock is held while close calls out.
//
// Locks: the producer authority's and the installation authority's lock each
// alone; the authority lock (authority()) after the registry trust store's
// lock, as the issuance store and the producer authority state.
// connectionMu_ guards the product connections (active_product_connection.h)
// and is held only briefly: a post-join owner's registryClient is read under
// it, so an owner never calls into the package while holding its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/ids.h"
#include "companion/cspcompanionrecords/external_attachment_owner.h"
#include "companion/cspcompanionrecords/producer_registration.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/csplocalpackage/post_join_owner_package.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspvault/store.h"

namespace cspcompanionrecords {
enum class PostJoinEndpointRoute;
class ConnectionInfoPublication;
class InstallationAuthorityCell;
class PostJoinOwner;
class StartupAttempt;
class StartupTracker;
class connectionIssuanceStore;
class packageRegistryTime;
class presentationDisplayHub;
struct CustomerJoinPolicy;
struct ProductCompanionConsent;
struct activeIssuanceLease;
struct activeProductConnection;
struct issuedEnvelope;
struct status2RecoveryWrite;
}  // namespace cspcompanionrecords

namespace cspcompanionruntime {
class Runtime;
class LoginApplicationHost;
}  // namespace cspcompanionruntime

namespace cspsessionhosts {
struct JoinHostConfig;
struct LoginApplicationConfig;
struct ProductRunConfig;
struct maintenancePublicationBinding;
class JoinHost;
}  // namespace cspsessionhosts

namespace attachsupervisor {
class AttachmentContext;
class BindingResolver;
class MediaSession;
struct ChannelKey;
}  // namespace attachsupervisor
namespace cspapplication {
struct MediaParticipant;
struct MediaSignalRequest;
struct RegistrySetupRequest;
}  // namespace cspapplication
namespace cspbootstrap {
class DirectRegistrySession;
struct ServerConfig;
}  // namespace cspbootstrap
namespace cspcarrier {
class Conn;
}  // namespace cspcarrier
namespace cspconnectioninfo {
class VerifiedProducerTrust;
class VerifiedRegistryBootstrapTrust;
class VerifiedSecurityNodeTrust;
class VerifiedTrust;
}  // namespace cspconnectioninfo
namespace cspendpointcatalog {
class MobileDetachProductAdapter;
}  // namespace cspendpointcatalog
namespace cspfeature {
class Gate;
}  // namespace cspfeature
namespace cspidentity {
struct Binding;
}  // namespace cspidentity
namespace cspproductadmission {
class Admission;
}  // namespace cspproductadmission
namespace cspproductrelease {
class Verified;
}  // namespace cspproductrelease
namespace cspregistryv2 {
class Client;
class PublicTimeClient;
struct MediaSessionRequest;
struct PreparedChallenge;
}  // namespace cspregistryv2
namespace csprelay {
class PossessionCapability;
}  // namespace csprelay
namespace cspsupervisor {
struct ConsentRequest;
}  // namespace cspsupervisor
namespace turnaccess {
struct Credentials;
}  // namespace turnaccess

namespace csplocalpackage {

class ExternalProductScope;
class externalRegistrySetup;
class productMediaOwner;
struct PreparedTargetMediaRequest;
struct externalSetupKey;
struct localPackageServices;
struct mediaControllerClaim;
struct productRelayChannelMaterial;

// The handler types the package hands to the application server and the
// direct Registry bootstrap: the same types as cspapplication's
// RegistrySetupHandler and MediaSignalHandler (server.h) and cspbootstrap's
// DirectRegistryHandler (registry_session.h), spelled out here so that a user
// of the package does not parse those servers.
using packageRegistrySetupHandler = std::function<base::Result<base::Bytes>(
    const base::Context&, const attachsupervisor::ChannelKey&,
    const cspapplication::RegistrySetupRequest&)>;
using packageMediaSignalHandler = std::function<base::Result<base::Bytes>(
    const base::Context&, const attachsupervisor::ChannelKey&,
    const cspapplication::MediaSignalRequest&)>;
using packageDirectRegistryHandler = std::function<base::Result<std::string>(
    const base::Context&, const std::shared_ptr<cspbootstrap::DirectRegistrySession>&,
    const cspapplication::RegistrySetupRequest&)>;

inline const base::FixedError ErrPackageConfig{
    "portable local Companion package configuration rejected"};
inline const base::FixedError ErrPackageClock{"portable local Companion clock rejected"};
inline const base::FixedError ErrVaultMissing{"portable local Companion Vault does not exist"};
inline const base::FixedError ErrInitialSettingsReplace{
    "initial settings cannot replace an existing portable Companion Vault"};
inline const base::FixedError ErrInitialSettings{"initial portable Companion settings rejected"};
inline const base::FixedError ErrPackageStatus2Recovery{
    "portable Companion status-2 startup recovery failed"};
inline const base::FixedError ErrPackageBootIdentity{
    "portable Companion process boot identity unavailable"};

inline const base::FixedError ErrProductReadinessObserverRequired{
    "portable Companion product readiness observer required"};
inline const base::FixedError ErrProductHostConfig{
    "portable Companion product Host configuration rejected"};
inline const base::FixedError ErrProductHostUnavailable{
    "portable Companion product Host unavailable"};
inline const base::FixedError ErrManufacturerReleaseAuthorityUnavailable{
    "portable Companion manufacturer release authority unavailable"};
inline const base::FixedError ErrPartnerReleaseRejected{
    "portable Companion partner release rejected"};

inline const base::FixedError ErrPersistentJoinHostConfig{
    "persistent Companion Join Host configuration rejected"};
inline const base::FixedError ErrPersistentLoginHostConfig{
    "persistent Companion Login Host configuration rejected"};

class externalEndpointAdmission;

// The producer authority's own value (callers compare identity).
inline const base::Error& ErrProducerUnavailable =
    cspcompanionrecords::ErrProducerRegistrationUnavailable;

// Directory names inside the package root and the data directory.
inline constexpr std::string_view kPackageDataDirectory = "data";
inline constexpr std::string_view kPackageRunDirectory = "run";
inline constexpr std::string_view kPackageVaultDirectory = "vault";

// The options of an open.
struct LocalPackageConfig {
  const cspfeature::Gate* Gate = nullptr;  // required; the Runtime demands mode 2
  std::string Root;                        // required
  std::string Passphrase;                  // required; the open wipes its copy
  bool CreateVault = false;                // create "data/vault" when absent
  std::vector<std::string> RefusedPassphraseWords;
  // Handed to the Runtime; only for the phone-owned product. May be null.
  cspendpointcatalog::MobileDetachProductAdapter* MobileDetachProduct = nullptr;
  std::function<base::WallTime()> Now;  // the open's clock; empty: the system's
  std::optional<cspcompanionrecords::Settings> InitialSettings;  // for a vault this open creates
  // With InitialSettings: an existing vault that holds no settings record yet
  // (a first start killed after its vault was made) gets them as a created
  // one does, and one that holds a record keeps it, in place of
  // ErrInitialSettingsReplace.
  bool InitialSettingsWhereNone = false;
  std::string SecurityRelay;  // blank (keep the stored choice), "auto" or host:port
};

class LocalPackage : public postJoinOwnerPackage {
 public:
  LocalPackage(const LocalPackage&) = delete;
  LocalPackage& operator=(const LocalPackage&) = delete;
  // Closes an opened package when Close was not called.
  ~LocalPackage() override;

  // See the header note. Runs once; later calls return the first's result.
  base::Error Close();

  // A copy of the runtime's settings (loaded when it was built); the
  // defaults' zero value without a runtime.
  cspcompanionrecords::Settings Settings() const;

  // One counted unit of producer work, the producer authority's: `ctx` ends
  // when the caller's context ends, when the package starts closing or at
  // `release`. Close waits until every use is released. `release` may be
  // called any number of times. Errors: ErrProducerRegistrationUnavailable
  // (the package closing or closed, or `ctx` already ended).
  base::Result<cspcompanionrecords::producerUse> beginProducerUse(const base::Context& ctx);
  // The package's producer authority: registration at the Registry and the
  // producer uses. Lives as long as the package.
  cspcompanionrecords::producerAuthority& producer() const { return *producer_; }

  // Registry time: ErrRegistryTimeNotAcquired before a bind or after close;
  // ErrRegistryTimeUnavailable when no time can be read.
  base::Result<base::WallTime> RegistryTime() const;
  // The runtime's current time while the package is not closing; otherwise,
  // or when that time is zero, ErrMaintenanceTime.
  base::Result<base::WallTime> MaintenanceTime() const;

  const std::string& Root() const { return root_; }
  const std::string& RunRoot() const { return runRoot_; }
  // "auto" or a canonical host and port.
  const std::string& securityRelay() const { return securityRelay_; }
  const std::shared_ptr<cspcompanionruntime::Runtime>& runtime() const { return runtime_; }
  bool sharedRuntime() const { return sharedRuntime_; }
  // What the package's registry setups and endpoint admissions read of the
  // runtime (local_package_runtime.cpp): whether it has a supervisor,
  // its application binding resolver and its current time; false, null and
  // the zero time without a runtime.
  bool runtimeSupervised() const;
  attachsupervisor::BindingResolver* runtimeResolver() const;
  base::WallTime runtimeTime() const;
  const cspvault::Store& vault() const { return vault_; }
  const cspregistrytrust::Store& trustStore() const { return trustStore_; }
  const cspregistrytrust::Store& bootstrapTrustStore() const { return bootstrapTrustStore_; }
  const std::shared_ptr<cspcompanionrecords::packageRegistryTime>& registryTime() const {
    return registryTime_;
  }
  const std::shared_ptr<std::mutex>& authority() const { return authority_; }
  // The one display hub of the package's presentation display scopes.
  const std::shared_ptr<cspcompanionrecords::presentationDisplayHub>& presentationDisplays() const {
    return presentationDisplays_;
  }
  cspcompanionrecords::connectionIssuanceStore& issuance() const { return *issuance_; }
  // The package's installation authority, made on first use; Close closes
  // its signer.
  cspcompanionrecords::InstallationAuthorityCell& installationAuthority() { return *installation_; }
  const base::Context& producerContext() const { return producerContext_; }

  // Attachments admitted through a producer package that shares its
  // Runtime. Remember runs on join host tasks once a join and its enrolment
  // completed: it keeps {attachment, its boot generation at this moment}.
  // Retire, called by a scope's successful close, takes every remembered
  // entry (the package keeps none) and hands them to the Runtime, which ends
  // each as soon as the supervisor allows and retries on its lifecycle ticks
  // (Runtime::retireExternalAttachments). Both do nothing for a package that
  // owns its Runtime or has none, and remember ignores a missing attachment.
  // No package lock is held while the Runtime or the supervisor is called;
  // never called from a timer callback.
  void rememberExternalAttachment(
      const std::shared_ptr<attachsupervisor::AttachmentContext>& attachment);
  void retireClosedExternalAttachments();

  // ---- External producer scopes (external_producer_scope.cpp) --------------
  //
  // Opens an external producer scope for the public Registry `selection`
  // (external_producer_scope.h), in order: ErrExternalProducerOwnerUnavailable
  // unless this package is the current registry setup owner, has a gate and
  // the selection is 1 to 32768 bytes; a producer use (its error unchanged);
  // under the owner's producerMu the owner not closing and pending plus live
  // scopes below MaximumAttachments + 2 (ErrExternalProducerCapacity); the
  // selection's time refreshed under the use context and the selection
  // verified at its upper bound (errors unchanged); a run directory in the
  // owner's run directory; the producer package opened on this package's
  // Runtime, gate and relay choice (errors unchanged); the selection stored
  // on it; its identity made in the selection's realm, registered at that
  // upper bound; then under the owner's producerMu, unless the owner is now
  // closing or the use ended (ErrExternalProducerOwnerEnded), the scope
  // listed. A failure after the run directory exists closes the producer
  // package and removes the directory.
  base::Result<std::shared_ptr<ExternalProductScope>> newExternalProductScope(
      const base::Context& ctx, base::ByteView selection);
  // Whether this package may own registry setups and external scopes now: a
  // package with its own Runtime while `ctx` lives; one that shares its
  // Runtime only while the local account target that made it says so
  // (recordLocalAccountOwner).
  bool registrySetupOwnerCurrent(const base::Context& ctx) const;
  // A producer package made for the local account target: `parent` (which
  // owns its Runtime) owns the scopes this package requests, and `current`
  // tells whether the target is still current. Recorded once, before the
  // package is handed out.
  void recordLocalAccountOwner(LocalPackage* parent,
                               std::function<bool(const base::Context&)> current);
  // Whether the package was opened for an external Registry selection.
  bool hasExternalRegistrySelection() const { return !externalRegistrySelection_.empty(); }
  // The number of live scopes this package owns.
  std::size_t externalScopeCount() const;

  // ---- Registry setup handler (registry_setup_handler.cpp) -----------------
  //
  // The application protocol's registry setup handler of `run` (its own
  // copy): none unless this package is the current registry setup owner,
  // `run` has a lifetime limit and the settings have CooperativePilot and
  // MaximumAttachments above 1. Its key: the channel key, no session, the
  // request's "setup_id"; its context is both request and origin context.
  packageRegistrySetupHandler registrySetupHandler(
      const cspsessionhosts::ProductRunConfig& run);
  // The bootstrap channel's direct handler of `run`: none unless this package
  // is the current setup owner and `run` has a lifetime limit. The session
  // must pass requireDirectRegistryOrigin; its context is the origin context.
  packageDirectRegistryHandler directRegistrySetupHandler(
      const cspsessionhosts::ProductRunConfig& run);
  // Serves the bootstrap channel (public or private relay mode) with the
  // direct handler behind it, until `ctx` or `run`'s lifetime ends: the
  // package the current setup owner, `ctx` alive and `run` with a lifetime,
  // both consents and a caller (ErrRegistryBootstrapUnavailable); the
  // package's identity whose public ID ("%09d") is config.ComputerID
  // (ErrRegistryBootstrapIdentity); the lifetime's context (its error);
  // a direct handler (ErrRegistryBootstrapOwner); then the serve's result.
  base::Error ServeProductRegistryBootstrap(const base::Context& ctx, bool publicRelay,
                                            cspbootstrap::ServerConfig config,
                                            const cspsessionhosts::ProductRunConfig& run);
  // The number of registry setups the package holds.
  std::size_t externalSetupCount() const;

  // ---- Product relay rendezvous (product_post_join_endpoints.cpp) ----------
  //
  // A possession capability over the package's companion identity
  // (companionIdentityMaterial): ErrRelayPossessionUnavailable when it cannot
  // be read, NewPossessionCapability's error unchanged. The key copy read
  // here is wiped before returning.
  base::Result<std::shared_ptr<csprelay::PossessionCapability>> newRelayPossessionCapability();
  // The post-join owner's waiting endpoints: the primary Login endpoint
  // (route "primary_login") and the status-2 retry endpoint (route
  // "status2_normal_retry"). First, with no relay traffic, both bindings
  // must validate, the requester be a "companion" and the target an "agent"
  // of the same realm: else ErrPostJoinRelayIdentityRejected (retry:
  // ErrPostJoinRetryIdentityRejected). A capability that cannot be made:
  // ErrPostJoinRelayPossessionUnavailable (retry:
  // ErrPostJoinRetryPossessionUnavailable). Then the relay client's opening
  // with the material's trust, authorization and admission; its failure is
  // returned unchanged. The authorization is spent once the opening ran.
  base::Result<productPostJoinEndpoint> openProductPostJoinEndpoint(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material);
  base::Result<productPostJoinEndpoint> openProductPostJoinRetryEndpoint(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material);

  // The connection is still the current, authorised one. Under connectionMu_
  // its claimed flag must equal `claimed` and it must hold its post-join
  // owner; claimed, it must be running, else the current connection. Then,
  // unlocked: the registry trust store accepts its verified trust, the
  // issuance store's clock sample reads, the issuance projection at that
  // sample ("qs-companion") succeeds and the issuance store confirms it as
  // the active projection of `lease`. Every failure:
  // ErrProductConnectionAuthorityUnavailable.
  base::Error requireCurrentProductConnection(
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection, bool claimed,
      const cspcompanionrecords::activeIssuanceLease& lease);
  // The connection's initial relay, attempted once per connection (its
  // initialRelayStarted is set under connectionMu_ before any network work
  // and never cleared). Needs a live context and a running, claimed
  // connection whose post-join owner holds a Registry client
  // (ErrProductRelayUnavailable). Currency is checked before the ticket
  // (its error unchanged) and after it (ErrProductRelayAuthorityUnavailable).
  // The ticket comes from the connection's endpoint admission, or from the
  // companion's own proof (prepareProductEndpointProof, claimed; never for a
  // producer package of an external scope: ErrProductRelayUnavailable); it is
  // executed at most twice (product_relay_ticket.h). Preparation failures
  // are product failure categories with the stage "ticket_prepare"; an
  // admission that cannot be derived at Registry time:
  // ErrRelayProductAdmissionUnavailable; a channel that does not open: its
  // category, with ErrProductRelayChannelRejected as the fallback. The caller
  // owns and closes the relayed connection.
  base::Result<std::unique_ptr<cspcarrier::Conn>> openProductInitialRelay(
      const base::Context& ctx,
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection);
  // The companion's signed relay registration proof for the connection, as
  // one producer use (beginProducerUse's error unchanged): the owner's
  // Registry client and currency (ErrEndpointProofOwnerUnavailable), the
  // package identity equal to the trust's companion
  // (ErrProductRelayIdentityUnavailable), an owned "rendezvous_endpoint"
  // challenge executed and currency re-checked
  // (ErrProductRelayChallengeUnavailable), the binding and manifest encodings
  // (ErrProductRelayRequesterUnavailable, ErrProductRelayManifestUnavailable),
  // the issuance clock and the Registry request time
  // (ErrProductRelayClockUnavailable), a lifetime of at most 300 s ending no
  // later than the connection (ErrRelayRegistrationLifetime) and the
  // signature (ErrProductRelayProofRejected). Key copies and encodings are
  // wiped on every way out.
  base::Result<base::Bytes> prepareProductEndpointProof(
      const base::Context& ctx,
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection,
      bool claimed);
  // Records that the connection's initial relay opened: a running, claimed
  // connection that started its relay and whose owner holds a Registry
  // client, its trust accepted and a clock sample
  // (ErrOpenedRelayOwnerAuthorityUnavailable); the issuance store moving the
  // record to "relay_opened" under the lease
  // (ErrOpenedRelayTerminalizationRejected); then, when the connection has
  // left the running set meanwhile, ErrOpenedRelayOwnerEnded, else
  // initialRelayOpened is set.
  base::Error terminalizeOpenedProductRelay(
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection);
  // The product relay channel (csprelay::openProduct) with a new possession
  // capability (ErrRelayPossessionUnavailable); its result unchanged.
  base::Result<std::unique_ptr<cspcarrier::Conn>> openProductRelayChannel(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const productRelayChannelMaterial& material);

  // ---- Product connection preparation (product_connection_preparation.cpp) -
  //
  // Prepares the package's next product connection and returns its
  // publication (empty on every failure). In order: issuance store, Registry
  // time and a live `ctx` (ErrProductConnectionUnavailable); a producer use
  // (its error unchanged) that ends when this returns; under connectionMu_
  // a current connection must be ready with fewer than 2 running
  // (ErrProductConnectionAlreadyPrepared), and is remembered as the
  // predecessor; the companion identity, only its binding kept
  // (ErrProductIdentityUnavailable); prepareNow; the packaged Registry time
  // client refreshed within 3 s of the use context and its upper bound; the
  // embedded producer trust at that bound (its failure category, fallback
  // ErrProductAuthorityUnavailable) -- for a producer package of an external
  // scope instead the selection's time client (built at the prepareNow
  // time) and the selection verified at that bound
  // (external_registry_selection.h) whose realm must be the identity's
  // (ErrExternalProducerRealm), a failure again its category with the same
  // fallback; selectProducerRelayWithTime; the
  // embedded release at Registry time; registerProducerCompanion;
  // prepareProducedConnectionIssuance (errors unchanged); the issuance
  // clock (ErrProductClockUnavailable); verifyProducedProductConnection; the
  // verified trust installed (ErrProductRegistryAuthorityUnavailable); the
  // post-join owner (its error unchanged); then installProductConnection
  // against the predecessor (ErrProductConnectionRaced: the new owner closed,
  // its envelope wiped). The envelope bytes of the issuance are wiped on
  // every way out. A failure after the registration leaves the registration
  // and the issuance record as those steps left them.
  base::Result<cspcompanionrecords::ConnectionInfoPublication> PrepareProductConnection(
      const base::Context& ctx);
  // Drops the current connection when it is the prepared, unclaimed one of
  // `publication` (the same envelope bytes exactly, no run claim, its
  // post-join owner held): its envelope wiped and its owner closed once
  // connectionMu_ is released. False, and nothing changes, otherwise.
  bool AbandonPreparedProductConnection(
      const cspcompanionrecords::ConnectionInfoPublication& publication);
  // The signed envelope and lease of the package's document for one
  // preparation: the active one adopted, else a new one issued and recorded
  // (produced_connection_issuance.h). In order: trust store, issuance store,
  // authority and vault, the trust's role and the release's product
  // "qs-companion" and a release encoding (ErrIssuanceProducerUnavailable); a
  // producer use on a background context (the same); the producer trust
  // installed (ErrIssuanceProducerAuthorityUnavailable); then under the
  // trust store's and the authority lock: the producer open
  // (ErrIssuanceProducerClosed), a sample and the registration
  // (ErrProducerRegistrationUnavailable), the identity
  // (ErrCompanionIdentityUnavailable) matching the trust
  // (ErrIssuanceIdentityMismatch), and adoption or a new document; after the
  // locks, the producer still open (ErrIssuanceProducerClosed).
  base::Result<cspcompanionrecords::issuedEnvelope> prepareProducedConnectionIssuance(
      const cspcompanionrecords::registeredProducerBinding& registration,
      const cspconnectioninfo::VerifiedProducerTrust& producer,
      const cspproductrelease::Verified& release);
  // ---- End of product connection preparation -------------------------------

  // The package's connection bookkeeping, all under connectionMu_ (the
  // post-join owner of a dropped connection is closed after it is released).
  //
  // Makes `connection` the current connection when the current one is still
  // `predecessor` and, if there is one, it is ready with fewer than 2
  // connections running; otherwise closes the connection's post-join owner,
  // wipes its envelope and fails with ErrProductConnectionRaced.
  base::Error installProductConnection(
      std::shared_ptr<cspcompanionrecords::activeProductConnection> connection,
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& predecessor);
  // The current connection, claimed for a run (runClaimed, in the running
  // set): it must hold its post-join owner and be neither run-claimed nor
  // claimed, else ErrProductConnectionNotPrepared.
  base::Result<std::shared_ptr<cspcompanionrecords::activeProductConnection>>
  claimProductConnectionForRun();
  // The current connection's post-join owner, claimed (once until released):
  // ErrProductConnectionNotPrepared otherwise.
  base::Result<std::shared_ptr<cspcompanionrecords::PostJoinOwner>> claimProductPostJoinOwner();
  // Gives a claimed post-join owner back: when `owner` is the current
  // connection's, its claimed flag is cleared. Nothing otherwise.
  void releaseProductPostJoinOwner(
      const std::shared_ptr<cspcompanionrecords::PostJoinOwner>& owner);
  // A running connection that holds its post-join owner becomes ready: a
  // further connection may then be prepared beside it.
  // ErrProductReadinessOwnerUnavailable otherwise.
  base::Error markProductConnectionReady(
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection);
  // Ends a running connection: out of the running set, no longer current,
  // its envelope wiped; its post-join owner closed after the lock is
  // released. Nothing for a connection that is not running.
  void retireProductConnection(
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection);
  // ---- End of product relay rendezvous -------------------------------------

  // ---- Product media (product_media_owner.h; product_media_*.cpp) ---------
  //
  // Every refusal: turnaccess::ErrAdmission unless noted. None holds a
  // package lock across a supervisor, Registry or identity call.
  //
  // The media owner of a connection for the companion's binding, which must
  // validate and equal the connection trust's companion; the companion's
  // product admission at Registry time must succeed.
  base::Result<std::shared_ptr<productMediaOwner>> newProductMediaOwner(
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection,
      const cspidentity::Binding& binding);
  // The permit of the owner whose ready connection holds the media session
  // of exactly `channel`.
  base::Result<base::Bytes> mediaPermitForExactChannel(const base::Context& ctx,
                                                       base::ByteView request,
                                                       const attachsupervisor::ChannelKey& channel);
  // The one owner of a ready running connection whose target and a claim
  // match the session's participants, and a copy of that claim.
  base::Result<std::pair<std::shared_ptr<productMediaOwner>, mediaControllerClaim>>
  mediaOwnerForSession(const attachsupervisor::MediaSession& session);
  // A target media request for the one controller carrying `publicID`
  // (across every ready connection) and its live media session.
  base::Result<PreparedTargetMediaRequest> PrepareMediaCredentials(const base::Context& ctx,
                                                                   std::uint32_t publicID,
                                                                   std::string_view nodeName,
                                                                   base::Duration lifetime);
  // A target media request for the media session of exactly `channel`.
  base::Result<PreparedTargetMediaRequest> prepareMediaCredentialsForChannel(
      const base::Context& ctx, std::string_view nodeName, base::Duration lifetime,
      const attachsupervisor::ChannelKey& channel);
  // The request for (owner, session, claim): expiry at request time plus
  // `lifetime`, lowered to the session's authorisation expiry when earlier.
  base::Result<PreparedTargetMediaRequest> prepareTargetMediaRequest(
      const base::Context& ctx, const std::shared_ptr<productMediaOwner>& owner,
      const attachsupervisor::MediaSession& session, std::string_view nodeName,
      base::Duration lifetime, const mediaControllerClaim& claim, base::WallTime now);
  // True while the context lives, the request is this package's and unexpired,
  // its connection is running, ready and still holds its owner, the Registry
  // authority is current and the session still authorises its channel.
  bool targetMediaCurrent(const base::Context& ctx, const PreparedTargetMediaRequest& request);
  // Relay credentials for the request from the Registry's media credential
  // exchange; at most 16 pending per package (turnaccess::ErrIssuerUnavailable
  // beyond, or while closing); the client's errors unchanged; none once the
  // request stopped being current.
  base::Result<turnaccess::Credentials> RequestMediaCredentials(
      const base::Context& ctx, const PreparedTargetMediaRequest& request);
  // The request's credentials packed as an ICE participant for `mode` and
  // `rootsPEM`. Every refusal: icehandoff::ErrParticipantUnavailable.
  base::Result<cspapplication::MediaParticipant> acquireMediaParticipant(
      const base::Context& ctx, const PreparedTargetMediaRequest& request, std::string_view mode,
      base::ByteView rootsPEM);
  // `signal` behind a participant source bound to the call's context and
  // channel; ErrMediaSignalingRejected for a context that cannot end or has.
  packageMediaSignalHandler mediaSignalWithParticipantSource(packageMediaSignalHandler signal);
  // ---- End of product media ------------------------------------------------

  // ---- Producer relay selection (product_relay_selection.cpp) --------------
  //
  // The producer trust for a new product connection: `bootstrap` (role
  // "qs-companion") bound to the chosen security node and `companion` (a
  // valid "companion" binding of the manifest's realm), judged at the upper
  // bound of `time` (already refreshed by the caller). In order:
  // ErrRelaySelectionUnavailable (no live context, wrong role or binding);
  // the earliest claimed running connection's relay endpoint id copied
  // under connectionMu_ (the pin); the setting normalised
  // (ErrFixedSecurityRelay, also with a pin); one producer use for every
  // Registry exchange (its error unchanged); ErrRegistryTimeOwnerUnavailable
  // without Registry time; the time client's bounds (error unchanged); the
  // bootstrap store on the bounds' upper end (ErrOwnerTimeSource); the
  // bootstrap installed (ErrRelaySelectionTrustUnavailable); a discovery
  // client on `time` (error unchanged); the node: the pin looked up by id
  // (ErrPinnedRelayRejected for an id that is not 32 bytes), a
  // recommendation's verified node for "auto", else the setting's host and
  // port (ErrFixedRelayRejected) looked up, each failure through
  // safeProducerRelaySelectionError; the discovery client's bounds and
  // BindProducerSecurityNodeAt at their upper end (errors unchanged); the
  // package's Registry time bound to the discovery client under the
  // producer context and the bootstrap's registry endpoint id (its error
  // unchanged, e.g. ErrRegistryTimeEndpointChanged). The installed
  // bootstrap and the time binding stay after a later failure.
  base::Result<cspconnectioninfo::VerifiedProducerTrust> selectProducerRelayWithTime(
      const base::Context& ctx, const cspregistryv2::PublicTimeClient& time,
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap,
      const cspidentity::Binding& companion);
  // The producer trust of a selection, kept on the node of the issued
  // document while one is active: ErrPendingNodeAuthorityUnavailable
  // without authority or issuance store; the producer trust installed (its
  // error unchanged); then under it and the authority lock, with no active
  // document `producer` itself, else the stored envelope re-verified
  // (ErrPendingNodeRecordUnavailable, ErrPendingNodeEnvelopeRejected,
  // ErrPendingNodeSignatureRejected), its node statement current under
  // `bootstrap` with the node id and revision of `node`
  // (ErrPendingNodeApprovalChanged) and the same endpoint encoding
  // (ErrPendingNodeEndpointChanged), re-bound to that node and the record
  // matched (ErrPendingNodeAuthorityRejected).
  base::Result<cspconnectioninfo::VerifiedProducerTrust> reuseActiveProducerNode(
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap,
      const cspconnectioninfo::VerifiedProducerTrust& producer,
      const cspconnectioninfo::VerifiedSecurityNodeTrust& node);
  // ---- End of producer relay selection --------------------------------------

  // ---- Post-join owner port (local_package_post_join.cpp) ------------------
  //
  // What a product connection's post-join owner uses of the package
  // (post_join_owner_package.h): the registry trust store, the issuance
  // store's continuous clock and sampled wall time, the companion identity
  // (companionIdentityMaterial under the authority lock), Registry time, the
  // status-2 record deletion, the owned companion challenge
  // (prepareCompanionChallenge), the relay product admission and the primary
  // endpoint opening above. None takes a package lock across a call out.
  std::optional<cspregistrytrust::Store> postJoinTrustStore() override;
  std::shared_ptr<continuous::Clock> postJoinContinuousClock() override;
  base::Result<cspcompanionrecords::CompanionIdentityMaterial> postJoinIdentity() override;
  base::WallTime postJoinRequestNow() override;
  base::WallTime postJoinNow() override;
  base::Result<base::WallTime> postJoinSampledWall() override;
  base::Error deletePostJoinStatus2Recovery(base::WallTime now,
                                            const attachsupervisor::AttachmentID& id) override;
  base::Result<cspregistryv2::PreparedChallenge> preparePostJoinChallenge(
      const cspregistryv2::Client& client, std::string_view action,
      const cspidentity::Binding& companion) override;
  base::Result<cspproductadmission::Admission> postJoinRelayAdmission(
      base::WallTime now, const cspproductrelease::Verified& release) override;
  base::Result<productPostJoinEndpoint> openPrimaryPostJoinEndpoint(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes,
      const productPostJoinEndpointMaterial& material) override;
  // The status-2 road: the recovery record's writes and retirement on the
  // package's vault, and the retry endpoint opening above.
  base::Error putPostJoinStatus2Recovery(
      std::string_view expectedStage, base::WallTime now,
      const cspcompanionrecords::status2RecoveryWrite& next) override;
  base::Error retireInterruptedPostJoinStatus2Recovery(
      base::WallTime now, const attachsupervisor::AttachmentID& id,
      const std::array<std::uint8_t, 32>& routeDigest) override;
  base::Result<productPostJoinEndpoint> openRetryPostJoinEndpoint(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes,
      const productPostJoinEndpointMaterial& material) override;
  // ---- End of post-join owner port -----------------------------------------

  // ---- Persistent hosts (persistent_hosts.cpp) -----------------------------
  //
  // The Join and Login application hosts of a product connection, speaking
  // as this package's companion: the builders fill in the companion identity
  // themselves (the caller never holds the private key) and bind the hosts
  // to the package's active product connection. Both take a configuration
  // whose companion private key, binding Domain, IdentityKey and Fingerprint
  // are all empty, and construct the host with the real run callbacks or
  // bindings. They run on the caller's task; the identity read takes the
  // authority lock, the connection is read under connectionMu_, and neither
  // lock is held while a host is constructed. The package outlives the hosts
  // (its media handlers reach it), which the product connection run ensures
  // by closing them first.
  //
  // Join host, in order: ErrPersistentJoinHostConfig (no runtime, or
  // identity in `config`), before anything is read; the active connection's
  // post-join owner claimed (claimProductPostJoinOwner's error unchanged,
  // ErrProductConnectionNotPrepared when there is none or it is claimed);
  // localCompanionIdentityMaterial (its error unchanged); `Companion`,
  // `CompanionPrivate` and `postJoin` filled in and NewJoinHost (its error
  // unchanged). A failure after the claim releases it, so a later build can
  // claim the owner again. The key copy read here is wiped on every way out;
  // the host keeps its own.
  base::Result<std::shared_ptr<cspsessionhosts::JoinHost>> newPersistentJoinHost(
      cspsessionhosts::JoinHostConfig config);
  // The configuration the Login builder constructs its host with: `config`
  // checked (ErrPersistentLoginHostConfig, before anything is read), the
  // identity read (localCompanionIdentityMaterial's error unchanged) and
  // filled in; when a product connection is current and holds its post-join
  // owner (read under connectionMu_, no claim taken): `postJoin` that owner
  // and `status2` by the route, replacing any the caller gave: the owner
  // itself on the companion route, a mobilePostJoinStatus2Coordinator over
  // it on the Mobile route (kept alive by `postJoin`, which points at the
  // owner and owns the coordinator too); otherwise both are left as given
  // (the package's callers give neither). An empty `mediaPermit` becomes
  // the package's mediaPermitForExactChannel; a set `mediaSignal` is wrapped
  // by mediaSignalWithParticipantSource, an empty one stays empty.
  base::Result<cspsessionhosts::LoginApplicationConfig> persistentLoginApplicationConfig(
      bool viaMobile, cspsessionhosts::LoginApplicationConfig config);
  // The Login application host of the route (`viaMobile`: "via_mobile",
  // "hybrid", "mobile"; else "direct_companion", "companion", "companion")
  // over persistentLoginApplicationConfig's configuration: that step's
  // errors, then newLoginApplicationHost's, unchanged. The key copy is wiped
  // on every way out.
  base::Result<std::shared_ptr<cspcompanionruntime::LoginApplicationHost>>
  newPersistentLoginApplicationHostForRoute(bool viaMobile,
                                            cspsessionhosts::LoginApplicationConfig config);
  // ---- End of persistent hosts ---------------------------------------------

  // ---- Product connection run (product_connection_run.cpp) -----------------
  //
  // One attempt to make this computer reachable: the prepared connection
  // claimed, the initial relay opened, the route published, the first
  // controller message classified, then the Join with enrolment and the
  // post-join Login (or the settling of a prepared enrolment). Returns only
  // when the run is over: the Login host's result after a post-join Login;
  // ErrPreparedReconciliationCompleted after a settled reconciliation;
  // every failure as its error (relay, route, classification and Join
  // failures as product failure categories, product_failure.h). Everything
  // built for the run is taken down in reverse order on every way out.
  //
  // Contexts, each inside the one before: the lifetime (the caller's bounded
  // by the configuration's lifetime), the run (its cancel function handed
  // to the start-up attempt), the producer use, and the invitation (the
  // connection information's remaining validity, cancelled once the first
  // message is classified). Ending any of them ends the run.
  //
  // Errors of the run's own: ErrProductHostConfig (an ended context, no
  // ConfirmJoin, ConfirmLogin or Caller), ErrProductHostUnavailable (no
  // producer use), ErrProductAuthorityUnavailable (no post-join registry
  // client, or the connection no longer current), ErrProductIdentityUnavailable
  // (unreadable, or not the binding the connection information names),
  // ErrProductInvitationExpired (the invitation ran out before the Join, or
  // a classification failed with at most 1 s left), ErrProductJoinModeRejected.
  base::Error RunProductConnection(const base::Context& ctx,
                                   cspsessionhosts::ProductRunConfig config);
  // The same with three observers, each called from within the run: once
  // the relay opened (and was made terminal), once the route is published,
  // and once the Login's application channel is ready (through the Login
  // host). An observer's error ends the run with it. All three are
  // required: ErrProductReadinessObserverRequired.
  base::Error RunProductConnectionObserved(const base::Context& ctx,
                                           std::function<base::Error()> relayOpened,
                                           std::function<base::Error()> published,
                                           std::function<base::Error()> ready,
                                           cspsessionhosts::ProductRunConfig config);
  // The run itself; each observer may be empty. Enrolment-only (the phone's
  // enrolment): no Login host and no start-up attempt begun; after a
  // successful Join the run, with its hosts, stays until the producer use
  // ends and returns that context's error.
  base::Error runProductConnection(const base::Context& ctx, bool enrollmentOnly,
                                   std::function<base::Error()> relayOpened,
                                   std::function<base::Error()> published,
                                   std::function<base::Error()> ready,
                                   cspsessionhosts::ProductRunConfig config);
  // The customer join policy of a run's claimed `connection`
  // (customer_runtime_join.h) over the package's own ports: the embedded
  // profile verified for this build, a time source from the packaged
  // Registry time bootstrap, the connection's envelope copied under
  // connectionMu_, and currentMaintenancePublication for the publication
  // check. The ports reach the package only while it is open (afterwards no
  // envelope and no current publication). No connection:
  // ErrRuntimeAuthorityUnavailable; otherwise the policy function's result.
  base::Result<cspcompanionrecords::CustomerJoinPolicy> customerJoinPolicyVerifier(
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection);
  // productConsentForCompanion (product_consent.h), as the direct LAN and
  // curl hosts ask the package for it.
  base::Result<cspcompanionrecords::ProductCompanionConsent> productConsentForCompanion(
      const cspsupervisor::ConsentRequest& consent, const cspidentity::Binding& companion) const;
  // ---- End of product connection run ---------------------------------------

  // The Registry's target route of this companion made to name the running
  // connection's relay (product_route_publication.h).
  base::Error publishPreparedProductRoute(
      const base::Context& ctx,
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection);

 private:
  base::Result<productPostJoinEndpoint> openProductPostJoinEndpointOn(
      const base::Context& ctx, const cspregistryv2::Client& client,
      const csppostjoin::PreparedRouteSet& routes, const productPostJoinEndpointMaterial& material,
      cspcompanionrecords::PostJoinEndpointRoute route);

  friend base::Result<std::unique_ptr<LocalPackage>> openLocalPackage(
      std::shared_ptr<cspcompanionruntime::Runtime>, LocalPackageConfig, localPackageServices);
  LocalPackage();
  base::Error closeOnce();
  // Close's step 4: the own runtime closed with "local_package_stop".
  base::Error closeOwnRuntime();
  // With connectionMu_ held: a connection may be prepared beside `current`.
  bool mayPrepareBesideLocked(
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& current) const;
  // The issuance steps, under the trust store's and the authority lock.
  base::Result<cspcompanionrecords::issuedEnvelope> issueLocked(
      const base::Context& useCtx,
      const cspcompanionrecords::registeredProducerBinding& registration,
      const cspconnectioninfo::VerifiedProducerTrust& producer, base::ByteView releaseEncoding);
  base::Result<cspcompanionrecords::issuedEnvelope> adoptActiveLocked(
      const cspcompanionrecords::registeredProducerBinding& registration,
      const cspconnectioninfo::VerifiedProducerTrust& producer);
  base::Result<cspcompanionrecords::issuedEnvelope> issueNewLocked(
      const cspcompanionrecords::registeredProducerBinding& registration,
      const cspconnectioninfo::VerifiedProducerTrust& producer, base::ByteView releaseEncoding,
      base::ByteView privateKey);
  // Drops the current and every running product connection (envelopes
  // wiped) and closes their post-join owners once connectionMu_ is released.
  void closeProductConnections();
  friend class productMediaOwner;
  // Copies of the owner's connection's product release and verified trust,
  // under connectionMu_; nothing once the connection no longer holds it.
  std::optional<cspproductrelease::Verified> mediaConnectionRelease(const productMediaOwner& owner);
  std::optional<cspconnectioninfo::VerifiedTrust> mediaConnectionTrust(
      const productMediaOwner& owner);
  // The media signer of one credential request (product_media_credentials.cpp).
  base::Result<cspregistryv2::MediaSessionRequest> signTargetMediaSession(
      const base::Context& ctx, const PreparedTargetMediaRequest& request,
      std::string_view audience, const std::array<std::uint8_t, 32>& binding);

  std::unique_ptr<cspcompanionrecords::InstallationAuthorityCell>
      installation_;  // made with the package
  std::shared_ptr<cspcompanionruntime::Runtime> runtime_;
  bool sharedRuntime_ = false;
  const cspfeature::Gate* gate_ = nullptr;
  std::string root_;
  std::string runRoot_;
  cspvault::Store vault_;
  cspregistrytrust::Store trustStore_;
  cspregistrytrust::Store bootstrapTrustStore_;
  std::shared_ptr<cspcompanionrecords::packageRegistryTime> registryTime_;
  std::shared_ptr<std::mutex> authority_;
  std::shared_ptr<cspcompanionrecords::presentationDisplayHub>
      presentationDisplays_;  // made with the package
  std::unique_ptr<cspcompanionrecords::connectionIssuanceStore> issuance_;
  std::shared_ptr<continuous::Clock> continuous_;
  base::Random* random_ = &base::SystemRandom();  // the open's source
  base::Context producerContext_;
  base::CancelFunc producerCancel_;
  // After the vault and the issuance store, whose parts its services use.
  std::unique_ptr<cspcompanionrecords::producerAuthority> producer_;
  bool opened_ = false;  // a failed open's own undo takes it down instead
  std::once_flag once_;
  base::Error err_;
  std::string securityRelay_;
  std::mutex targetRouteMu_;  // serialises route publications; before connectionMu_
  std::mutex connectionMu_;
  std::optional<std::set<cspcompanionrecords::externalAttachmentOwner>>
      externalAttachments_;  // under connectionMu_
  // ---- External producer scopes -------------------------------------------
  friend class ExternalProductScope;
  friend class externalEndpointAdmission;
  // The local account target's port over this package (local_package_account.h).
  friend class localPackageAccountPort;
  // The package that counts and closes the scopes this one requests.
  LocalPackage* externalScopeOwner();
  // Never held across a time exchange, a package open or a scope's mu.
  mutable std::mutex producerMu_;
  std::set<std::shared_ptr<ExternalProductScope>> externalScopes_;  // under producerMu_
  std::size_t externalScopePending_ = 0;                            // under producerMu_
  bool producerClosing_ = false;                                    // under producerMu_
  // A producer package's own copy of its selection; written once before the
  // package is shared, read-only after.
  base::Bytes externalRegistrySelection_;
  LocalPackage* localAccountParent_ = nullptr;
  std::function<bool(const base::Context&)> localAccountCurrent_;
  // ---- Registry setups ------------------------------------------------------
  base::Result<std::string> handleExternalRegistrySetup(
      const base::Context& requestCtx, const base::Context& originCtx, const externalSetupKey& key,
      const cspsessionhosts::ProductRunConfig& run,
      const cspapplication::RegistrySetupRequest& request);
  // Its "prepare" on the use's context (registry_setup_prepare.cpp): the
  // setup entered, its product scope and endpoint admission prepared, the
  // origin's end watched.
  base::Result<std::string> prepareExternalRegistrySetup(
      const base::Context& useCtx, const base::Context& originCtx, const externalSetupKey& key,
      const std::shared_ptr<cspcompanionrecords::StartupTracker>& startup,
      const cspapplication::RegistrySetupRequest& request);
  // Deletes `key` only while it still names `setup`.
  void removeExternalSetup(const std::shared_ptr<externalRegistrySetup>& setup,
                           const externalSetupKey& key);
  // The start-up attempt's cancel: the step in flight (or the run) cancelled
  // at once, the rest of a setup that has not started given up on a task.
  void stopExternalSetupPending(const std::shared_ptr<externalRegistrySetup>& setup,
                                const externalSetupKey& key);
  // Runs `fn` on a task of its own that Close waits for; false once Close
  // has stopped taking tasks.
  bool spawnSetupTask(std::function<void()> fn);
  // Made with the package; the map under producerMu_.
  std::unique_ptr<std::map<externalSetupKey, std::shared_ptr<externalRegistrySetup>>>
      externalSetups_;
  bool setupTasksClosed_ = false;  // under producerMu_
  base::WaitGroup setupTasks_;
  // ---- Product connections (under connectionMu_) ---------------------------
  std::shared_ptr<cspcompanionrecords::activeProductConnection>
      connection_;  // the current one, or none
  std::set<std::shared_ptr<cspcompanionrecords::activeProductConnection>> runningConnections_;
  std::uint64_t runClaims_ = 0;  // the last runClaimOrder given

 public:
  // ---- Maintenance publication (maintenance_publication.cpp) ---------------
  //
  // The binding of the package's current product connection whose signed
  // connection-information envelope hashes to `digest` (a maintenanceDigest,
  // maintenance_continuation_store.h), when currentMaintenancePublication
  // holds for it; its `current` asks that again (false once the package has
  // closed, so a binding may outlive the package). Otherwise
  // ErrMaintenanceContinuationUnavailable.
  base::Result<cspsessionhosts::maintenancePublicationBinding> maintenancePublication(
      const std::array<std::uint8_t, 32>& digest);
  // True while `connection` is running and current, claimed for its run and
  // by its post-join owner, its initial relay started and opened, not marked
  // ready, holding its post-join owner, its envelope hashing to `digest`, and
  // its verified trust current (trust store) and fresh at an issuance
  // sample. The trust stores are asked with connectionMu_ released; the
  // connection checks are made again afterwards. Lock order: a caller's
  // maintenance continuation store lock before connectionMu_.
  bool currentMaintenancePublication(
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection,
      const std::array<std::uint8_t, 32>& digest);

 private:
  // What a binding's `current` reaches the package through; emptied when
  // the package closes.
  struct publicationAnchor {
    explicit publicationAnchor(LocalPackage* p) : package(p) {}
    std::mutex mu;
    LocalPackage* package;  // none once closed
  };
  std::shared_ptr<publicationAnchor> publicationAnchor_ = std::make_shared<publicationAnchor>(this);
};

// openLocalPackage (local_package_open.h) without a shared runtime, on the
// system's services.
base::Result<std::unique_ptr<LocalPackage>> OpenLocalPackage(LocalPackageConfig config);
// openLocalPackage (local_package_open.h) over `shared`, a Runtime another
// package owns, on the system's services: an external producer scope's
// package.
base::Result<std::unique_ptr<LocalPackage>> openSharedLocalPackage(
    std::shared_ptr<cspcompanionruntime::Runtime> shared, LocalPackageConfig config);

}  // namespace csplocalpackage
