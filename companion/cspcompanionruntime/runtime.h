// Runtime: the long-lived heart of one open package. It owns the attachment
// supervisor and what is built around it (start requests, the endpoint
// catalog API, Mobile detach coordination, cooperative admission, the join
// approval and local access tables), keeps the settings that were current
// when it was built, and gives every host that accepts controller
// connections a place to register so that it is closed with the runtime.
//
// States: running from the return of newRuntime until Close begins; closed
// (owners refused) from then on; Done fires once Close has finished. A
// runtime is never restarted: a new start builds a new one.
//
// The lifecycle task is the one thread the runtime starts. It waits up to
// 250 ms on the continuous clock for the stop signal, then ticks the
// supervisor (each attachment on its own maintenance clock), retires
// externally closed attachments and reads the supervisor's state; "STOPPED"
// or "FAULTED" hands Close("supervisor_lifecycle_complete") to a separate
// task (Close waits for the lifecycle task, so it never runs on it) and the
// lifecycle ends. The tick never runs in a timer callback: it takes the
// supervisor's locks and may wait for them.
//
// Close runs once, every call returning the first one's result:
//   1 the lifecycle task is stopped and awaited
//   2 the owner list is closed (later owners are closed at once) and taken
//   3 the join approvals close
//   4 the maintenance continuations close
//   5 the local access records close
//   6 unless "STOPPED", the supervisor is emergency-stopped with the reason
//     ("local_runtime_stop" when empty); that stop's error is the result
//   7 the owners are closed, newest first
//   8 the start endpoint and authorizer close, then the cooperative
//     admission authority drops its pending confirmations
//   9 Done fires
// Each lock is taken alone; the supervisor, the owners and the start
// services are called with none held.
//
// Locks: clockMu_ (read for every clock read, written when the package sets
// the owner clock), ownedMu_, curlMu_ (before ownedMu_, the one nesting).
// registerOwned closes a late owner while holding ownedMu_, so an owner's
// closeRuntime must not register or unregister owners.
//
// Usage sketch (the package's):
//
//   auto runtime = newLocalRuntime(&gate, vault, adapter, nullptr);
//   if (!runtime) return runtime.error();
//   (*runtime)->setOwnerClock([&] { return registryTime.now(); });
//   ... hosts register themselves ...
//   (*runtime)->Close("local_package_stop");
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/wall_time.h"
#include "companion/cspcompanionrecords/customer_runtime_application.h"
#include "companion/cspcompanionrecords/external_attachment_owner.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspsessionhosts/product_curl_host_runtime.h"
#include "companion/cspsessionhosts/session_host_runtime.h"
#include "companion/cspvault/store.h"

namespace attachsupervisor {
class MobileDetachDurableBlocker;
class MobileDetachStartupLoader;
}  // namespace attachsupervisor
namespace cspcompanionrecords {
class runtimeMobileDetachStreams;
}  // namespace cspcompanionrecords

namespace cspsessionhosts {
class cooperativeAdmissionAuthority;
class maintenanceContinuationStore;
}  // namespace cspsessionhosts

namespace cspendpointapi {
class Manager;
}  // namespace cspendpointapi
namespace cspendpointcatalog {
class MobileDetachCoordinator;
class MobileDetachProductAdapter;
class MobileDetachStreamSource;
}  // namespace cspendpointcatalog
namespace cspfeature {
class Gate;
}  // namespace cspfeature
namespace cspstartapi {
class Service;
class SupervisorAuthorizer;
}  // namespace cspstartapi
namespace cspstartbridge {
class Bridge;
class ControlTransport;
}  // namespace cspstartbridge
namespace cspstartendpoint {
class Endpoint;
}  // namespace cspstartendpoint
namespace cspstartlink {
class Adapter;
}  // namespace cspstartlink
namespace cspstartrequest {
class Broker;
class VaultPersistence;
}  // namespace cspstartrequest

namespace cspcompanionruntime {

inline const base::FixedError ErrRuntimeGate{"QS-CSP-1 Companion product runtime gate rejected"};
inline const base::FixedError ErrLocalRuntimeVault{"local CLI runtime requires its portable Vault"};
inline const base::FixedError ErrRuntimeComposition{
    "Companion product runtime composition rejected"};
inline const base::FixedError ErrEndpointReadinessSupervisor{
    "endpoint readiness Supervisor required"};
inline const base::FixedError ErrMobileProductRequired{
    "Mobile lifecycle recovery requires the product adapter"};
inline const base::FixedError ErrCleanupReplayUnavailable{
    "prepared reconciliation cleanup replay unavailable"};
inline const base::FixedError ErrCleanupInventory{
    "prepared reconciliation cleanup inventory rejected"};
inline const base::FixedError ErrCleanupReplayPublication{
    "prepared reconciliation cleanup replay publication unknown"};
inline const base::FixedError ErrCurlManagerUnavailable{
    "persistent local Companion Curl manager unavailable"};
inline const base::FixedError ErrMobileDetachControlUnavailable{
    "Mobile detach product control unavailable"};
inline const base::FixedError ErrMobileReturnControlUnavailable{
    "Mobile return product control unavailable"};
inline const base::FixedError ErrPackagedReleaseUnavailable{"packaged product release unavailable"};

inline constexpr std::string_view kOriginLocalCLI = "local_cli";
inline constexpr std::string_view kOriginMobileBootstrap = "mobile_bootstrap";

// Close reasons used in the system.
inline constexpr std::string_view kReasonLifecycleComplete = "supervisor_lifecycle_complete";
inline constexpr std::string_view kReasonLocalPackageStop = "local_package_stop";
inline constexpr std::string_view kReasonLocalPackageInitFailed =
    "local_package_initialization_failed";
inline constexpr std::string_view kReasonLocalRuntimeStop = "local_runtime_stop";

// The emergency-stop reasons of a failed construction, by step.
inline constexpr std::string_view kStopCleanupFailed = "prepared_reconciliation_cleanup_failed";
inline constexpr std::string_view kStopCatalogRestartFailed =
    "endpoint_catalog_restart_recovery_failed";
inline constexpr std::string_view kStopReadinessFailed = "endpoint_readiness_failed";
inline constexpr std::string_view kStopCatalogFailed = "endpoint_catalog_failed";
inline constexpr std::string_view kStopAuthorizerFailed = "mobile_start_authorizer_failed";
inline constexpr std::string_view kStopServiceFailed = "mobile_start_service_failed";
inline constexpr std::string_view kStopBridgeFailed = "mobile_start_bridge_failed";
inline constexpr std::string_view kStopEndpointFailed = "mobile_start_endpoint_failed";
inline constexpr std::string_view kStopLinkFailed = "mobile_start_link_failed";
inline constexpr std::string_view kStopMobileControlFailed = "mobile_control_failed";
inline constexpr std::string_view kStopMobileRecoveryFailed = "mobile_recovery_failed";
inline constexpr std::string_view kStopMobileProductUnavailable = "mobile_product_unavailable";

inline constexpr base::Duration kLifecycleTick = std::chrono::milliseconds(250);
inline constexpr base::Duration kMobileRecoveryLimit = std::chrono::seconds(30);
inline constexpr int kStartRequestQuota = 2;

// What the lifecycle task waits on between ticks.
class LifecycleTicker {
 public:
  virtual ~LifecycleTicker() = default;
  // Returns false once `stop` is notified, true when the next tick is due.
  virtual bool WaitTick(const base::Signal& stop) = 0;
};

// Waits up to kLifecycleTick on `clock` (which outlives the ticker).
std::unique_ptr<LifecycleTicker> NewLifecycleTicker(base::ContinuousClock& clock);

// The clocks the runtime reads; every one outlives the runtime.
struct RuntimeClocks {
  base::WallClock* wall = &base::SystemWallClock();                    // the system time
  base::ContinuousClock* continuous = &base::SystemContinuousClock();  // recovery limit, tables
  // Made once for the lifecycle task; NewLifecycleTicker(*continuous) when empty.
  std::function<std::unique_ptr<LifecycleTicker>()> ticker;
};

class Runtime;

// Deletes one part the runtime holds alone. Each part is deleted in the file
// that builds it, where its type is complete, so the runtime's own
// constructor and destructor need no part's definition.
struct runtimePartDelete {
  runtimePartDelete() = default;
  // Takes over what std::make_unique and the parts' factories hand out.
  template <class T>
  runtimePartDelete(std::default_delete<T> /*unused*/) {}

  // runtime_construction.cpp
  void operator()(cspstartrequest::VaultPersistence* part) const;
  void operator()(cspstartrequest::Broker* part) const;
  void operator()(attachsupervisor::MobileDetachDurableBlocker* part) const;
  void operator()(cspsessionhosts::cooperativeAdmissionAuthority* part) const;
  void operator()(cspsessionhosts::localAccessTable* part) const;
  // runtime_construction_endpoints.cpp
  void operator()(cspcompanionrecords::runtimeMobileDetachStreams* part) const;
  void operator()(cspsessionhosts::joinApprovalTable* part) const;
  // runtime_construction_start.cpp
  void operator()(cspstartapi::SupervisorAuthorizer* part) const;
  void operator()(cspstartapi::Service* part) const;
  void operator()(cspstartbridge::Bridge* part) const;
  void operator()(cspstartendpoint::Endpoint* part) const;
  void operator()(cspendpointcatalog::MobileDetachCoordinator* part) const;
  // runtime_members.cpp
  void operator()(cspsessionhosts::maintenanceContinuationStore* part) const;
};

// A part the runtime holds alone.
template <class T>
using runtimePart = std::unique_ptr<T, runtimePartDelete>;

// The local runtime over the package's vault. Errors: ErrRuntimeGate (no
// gate or a mode other than 2, before the vault is touched);
// ErrLocalRuntimeVault; the settings load's; the supervisor persistence's;
// newRuntime's. `product` and `transport` may be null (the package passes
// no transport) and outlive the runtime.
base::Result<std::shared_ptr<Runtime>> newLocalRuntime(
    const cspfeature::Gate* gate, cspvault::Store vault,
    cspendpointcatalog::MobileDetachProductAdapter* product,
    cspstartbridge::ControlTransport* transport, RuntimeClocks clocks = {});

// Builds the runtime in the order of the header note of runtime_construction.cpp.
// Until the supervisor has started a failure returns its error; after, the
// supervisor is first emergency-stopped with the failed step's reason (that
// stop's own result dropped) and what was built is closed. No lifecycle task
// is left behind by a failure. `gate`, `product` and `transport` outlive the
// runtime.
base::Result<std::shared_ptr<Runtime>> newRuntime(
    const cspfeature::Gate* gate, std::string_view origin, cspvault::Store vault, bool allowCurl,
    std::shared_ptr<cspsupervisor::VaultPersistence> persistence,
    std::shared_ptr<attachsupervisor::MobileDetachStartupLoader> loader,
    const cspcompanionrecords::Settings& settings,
    cspendpointcatalog::MobileDetachProductAdapter* product,
    cspstartbridge::ControlTransport* transport, RuntimeClocks clocks = {});

// Revokes each pending clean-up intent's attachments, then completes the
// intent at `now`. Errors: ErrCleanupReplayUnavailable (no supervisor or
// persistence, zero time); ErrCleanupInventory; the revocation's;
// ErrCleanupReplayPublication.
base::Error replayPreparedReconciliationCleanup(attachsupervisor::CompanionSupervisor* supervisor,
                                                cspsupervisor::VaultPersistence* persistence,
                                                base::WallTime now);

// Revokes every listed attachment that is active, once each, with
// "prepared_enrollment_reconciled"; identifiers not active are skipped.
// Errors: ErrReconciliationCleanupUnavailable (no supervisor);
// ErrReconciliationCleanupRejected (an all-zero identifier; those before
// stay revoked); ErrReconciliationRevokeFailed.
base::Error revokePreparedReconciliationAttachments(
    attachsupervisor::CompanionSupervisor* supervisor,
    const std::vector<cspsupervisor::ReconcileID>& attachments);

class Runtime final : public cspsessionhosts::SessionHostRuntime,
                      public cspsessionhosts::ProductCurlHostRuntime,
                      public cspcompanionrecords::CustomerApplicationPorts,
                      public std::enable_shared_from_this<Runtime> {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Closes with "local_runtime_stop" when not yet closed (runtime_members.cpp).
  ~Runtime() override;

  // ---- Lifecycle (runtime_lifecycle.cpp) --------------------------------------------

  // See the header note. No error without a supervisor. Must not be called
  // from an owner's closeRuntime.
  base::Error Close(std::string_view reason);
  // The supervisor's state word.
  std::string State() const;
  // The copy taken at construction.
  const cspcompanionrecords::Settings& Settings() const { return settings_; }
  // Notified once Close has finished.
  std::shared_ptr<const base::Signal> Done() const { return processDone_; }
  // The package sets its registry time here; an empty function goes back to
  // the system clock.
  void setOwnerClock(std::function<base::WallTime()> clock);
  // Where the packaged product release is read. The answer is the embedded
  // product trust's: this build's release claim verified at `now` with the
  // update-root keys valid then, read afresh on every call (nothing cached)
  // and its error passed as is. The package hands that read in when it
  // builds the runtime, as it sets the owner clock; without one (or with an
  // empty function) the answer is ErrPackagedReleaseUnavailable.
  void setPackagedProductRelease(
      std::function<base::Result<cspsessionhosts::PackagedProductRelease>(base::WallTime)> read);

  // ---- SessionHostRuntime / ProductCurlHostRuntime ------------------------------------

  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor() const override {
    return supervisor_;
  }
  cspsupervisor::VaultPersistence* persistence() const override { return persistence_.get(); }
  cspsessionhosts::SessionHostSettings settings() const override;
  std::shared_ptr<linkapi::OperationInterceptor> startLink() const override;
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> endpointAPI() const override {
    return endpointCatalog_;
  }
  std::shared_ptr<cspendpointapi::Manager> endpointManager() const { return endpointAPI_; }
  base::WallTime currentTime() const override;
  base::WallTime applicationTime(const cspapplication::BindingSnapshot& snapshot) const override;
  base::Error registerOwned(std::shared_ptr<cspsessionhosts::RuntimeOwned> owned) override;
  void unregisterOwned(const cspsessionhosts::RuntimeOwned* owned) override;
  base::Error revokePreparedReconciliationAttachments(
      std::vector<cspsupervisor::ReconcileID> attachments) override;
  cspsessionhosts::joinApprovalTable& joinApprovals() override { return *joinApprovals_; }
  cspsessionhosts::localAccessTable& localAccess() override { return *localAccess_; }
  cspsessionhosts::maintenanceContinuationStore& continuations() { return *continuations_; }
  // ---- External attachment retirement (runtime_external_retirement.cpp) ---------------

  // Takes over the attachments of a cleanly closed producer scope and drains
  // once. Entries without an attachment are ignored.
  void retireExternalAttachments(std::vector<cspcompanionrecords::externalAttachmentOwner> owners);
  // Asks the supervisor to end each attachment taken over. One it reports
  // done leaves the set, and its records here are forgotten when it is now
  // "ENDED"; an error or not done (busy, still in use) keeps it for the next
  // call. Runs on the lifecycle task after the supervisor's tick and on the
  // task that closes a scope; never in a timer callback. Never waits for the
  // supervisor lock; externalRetirementMu_ is not held across the supervisor.
  void drainClosedExternalAttachments();
  // Deletes the pending join approval of the attachment when its candidate
  // is of `boot`, then every local access record of the attachment and
  // `boot`, and cancels their media handovers with no lock held.
  void forgetClosedExternalAttachment(const attachsupervisor::AttachmentID& attachment,
                                      const attachsupervisor::BootGeneration& boot);

  // ---- Operations (runtime_operations.cpp) ---------------------------------------------

  cspsessionhosts::CooperativeAdmissionOverview CooperativeAdmissionOverview() override;
  base::Result<cspsessionhosts::CooperativeAdmissionPrompt> PrepareCooperativeAdmission(
      const cspsupervisor::EffectiveConsent* consent,
      const attachsupervisor::AttachmentProposal& proposal) override;
  base::Error ConfirmCooperativeAdmission(
      const std::shared_ptr<const cspsessionhosts::CooperativeAdmissionConfirmation>& confirmation)
      override;
  // The supervisor's Propose; ErrRuntimeUnavailable without one.
  base::Result<std::shared_ptr<attachsupervisor::AttachmentContext>> ProposeAttachment(
      const attachsupervisor::AttachmentProposal& proposal);
  base::Result<std::shared_ptr<attachsupervisor::AttachmentContext>> proposeJoinAttachment(
      const attachsupervisor::AttachmentProposal& proposal,
      const cspsupervisor::EffectiveConsent& consent) override;
  // Built once, under curlMu_, over the vault's curl records and the
  // supervisor's boot; later calls return the same manager, also after
  // close. ErrCurlManagerUnavailable (curl not allowed, or closed before a
  // manager was built); the persistence's, broker's and manager's errors.
  base::Result<std::shared_ptr<cspcurlruntime::Manager>> NewCurlManager() override;
  base::Result<cspsessionhosts::PackagedProductRelease> packagedProductRelease(
      base::WallTime now) override;
  // The coordinator's, unchanged; the "product control unavailable" texts
  // for a runtime without a Mobile detach product adapter.
  base::Result<attachsupervisor::LocalMobileDetachHandle> PrepareMobileDetach();
  base::Error DetachMobile(const base::Context& ctx,
                           const attachsupervisor::LocalMobileDetachHandle& handle);
  base::Result<attachsupervisor::LocalMobileReturnHandle> PrepareMobileReturn();
  base::Error ReturnMobile(const base::Context& ctx,
                           const attachsupervisor::LocalMobileReturnHandle& handle);
  // The detach stream source handed to the coordinator (defined beside the
  // streams' making, runtime_construction_endpoints.cpp).
  cspendpointcatalog::MobileDetachStreamSource& mobileDetachStreams();

  // ---- CustomerApplicationPorts ----------------------------------------------------------

  // The local access table's record of `key`; none once closed.
  std::optional<cspcompanionrecords::LocalAccessRecord> LookupLocalAccess(
      const cspcompanionrecords::LocalAccessKey& key) const override;
  std::optional<attachsupervisor::ConnectedAttachmentSnapshot> ConnectedAttachmentSnapshot(
      const attachsupervisor::AttachmentID& id) const override;
  attachsupervisor::BindingResolver* Resolver() const override;
  base::WallTime ApplicationTime(
      const attachsupervisor::CommittedApplicationBinding& binding) const override;

 private:
  friend struct runtimeBuild;
  Runtime();

  void startLifecycle(std::unique_ptr<LifecycleTicker> ticker);
  void runLifecycle(LifecycleTicker& ticker);
  // Steps 1 to 8 of Close, once; Close itself then tells of the end (9).
  base::Error closeSteps(std::string_view reason);
  base::Error closeOnce(std::string_view reason);
  // Step 8 of Close, also taken by a failed construction
  // (runtime_construction_start.cpp): the start endpoint and the start
  // authorizer close, then the admission authority drops its pending
  // confirmations.
  void closeStartServices();

  // Built in construction order; the supervisor keeps pointers to the
  // authority, the loader and the broker blocker, so they are declared first.
  RuntimeClocks clocks_;
  const cspfeature::Gate* gate_ = nullptr;
  cspvault::Store vault_;
  bool allowCurl_ = false;
  cspcompanionrecords::Settings settings_;
  std::string origin_;
  std::shared_ptr<cspsupervisor::VaultPersistence> persistence_;
  std::shared_ptr<attachsupervisor::MobileDetachStartupLoader> loader_;
  runtimePart<cspstartrequest::VaultPersistence> startPersistence_;
  runtimePart<cspstartrequest::Broker> startBroker_;
  runtimePart<attachsupervisor::MobileDetachDurableBlocker> brokerBlocker_;
  runtimePart<cspsessionhosts::cooperativeAdmissionAuthority> admission_;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor_;
  std::shared_ptr<attachsupervisor::BindingResolver> resolver_;
  std::shared_ptr<cspendpointapi::Manager> endpointAPI_;
  std::shared_ptr<cspsessionhosts::EndpointCatalogManager> endpointCatalog_;
  runtimePart<cspcompanionrecords::runtimeMobileDetachStreams> detachStreams_;
  runtimePart<cspstartapi::SupervisorAuthorizer> startAuth_;
  runtimePart<cspstartapi::Service> startAPI_;
  runtimePart<cspstartbridge::Bridge> startBridge_;
  runtimePart<cspstartendpoint::Endpoint> startEndpoint_;
  std::shared_ptr<cspstartlink::Adapter> startLink_;
  runtimePart<cspendpointcatalog::MobileDetachCoordinator> mobileControl_;
  runtimePart<cspsessionhosts::joinApprovalTable> joinApprovals_;
  runtimePart<cspsessionhosts::maintenanceContinuationStore>
      continuations_;  // made with the runtime
  runtimePart<cspsessionhosts::localAccessTable>
      localAccess_;  // made with the clocks, before any step

  mutable std::shared_mutex clockMu_;
  std::function<base::WallTime()> ownerClock_;  // under clockMu_
  std::function<base::Result<cspsessionhosts::PackagedProductRelease>(base::WallTime)>
      release_;  // under clockMu_

  std::mutex curlMu_;
  std::shared_ptr<cspcurlruntime::Manager> curlManager_;  // under curlMu_

  std::mutex externalRetirementMu_;
  std::set<cspcompanionrecords::externalAttachmentOwner>
      externalRetirements_;  // under externalRetirementMu_

  std::mutex ownedMu_;
  std::vector<std::shared_ptr<cspsessionhosts::RuntimeOwned>> owned_;  // under ownedMu_
  bool closed_ = false;                                                // under ownedMu_

  std::once_flag closeOnce_;
  base::Error closeErr_;  // written once inside closeOnce_
  base::Signal lifecycleStop_;
  std::shared_ptr<base::Signal> lifecycleDone_ = std::make_shared<base::Signal>();
  std::shared_ptr<base::Signal> processDone_ = std::make_shared<base::Signal>();
  std::thread lifecycle_;
  std::thread closer_;  // set by the lifecycle task before it ends
  std::atomic<std::thread::id> lifecycleID_{};
};

// The Done of an absent runtime: already notified.
std::shared_ptr<const base::Signal> RuntimeDone(const Runtime* runtime);
// "STOPPED" for an absent runtime.
std::string RuntimeState(const Runtime* runtime);

}  // namespace cspcompanionruntime
