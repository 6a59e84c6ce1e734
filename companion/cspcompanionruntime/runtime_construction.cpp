// Construction of the runtime, in this order (the failure's error; from the
// supervisor's start on, the emergency-stop reason):
//
//    1 checks: gate, vault, persistence, valid settings, origin
//      "local_cli" or "mobile_bootstrap"        ErrRuntimeComposition
//    2 start-request persistence and broker (quota 2)   its error
//    3 cooperative admission authority (the settings' revision)
//    4 the supervisor (the authority only with a maximum of 2 or more; the
//      broker as its one durable Mobile detach blocker)  its error
//    5 the supervisor's start (a new boot)              its error
//    6 prepared reconciliation clean-up replay          prepared_reconciliation_cleanup_failed
//    7 local_cli only: endpoint catalog lifecycle moved to the new boot
//                                                       endpoint_catalog_restart_recovery_failed
//    8 endpoint readiness                               endpoint_readiness_failed
//    9 endpoint catalog API manager                     endpoint_catalog_failed
//   10 the curl endpoint catalog, the Mobile detach streams, the join approval table
//   11 start authorizer                                 mobile_start_authorizer_failed
//   12 start service                                    mobile_start_service_failed
//   13-15 with a control transport only: the start bridge, endpoint and link
//      adapter                                          mobile_start_{bridge,endpoint,link}_failed
//   16 with a product adapter: the Mobile detach coordinator and its
//      recovery (at most 30 s)                          mobile_control_failed,
//      mobile_recovery_failed without: the Mobile gate must be "OPEN" mobile_product_unavailable
//   17 the lifecycle task
//
// From step 11 a failure also closes the start endpoint and authorizer that
// were built.
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcompanionruntime/runtime_build.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspsessionhosts/cooperative_admission_authority.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspstartrequest/broker.h"
#include "companion/cspstartrequest/vault_persistence.h"

namespace cspcompanionruntime {
namespace {

// The start-request broker as the supervisor's durable Mobile detach blocker.
class brokerDetachBlocker final : public attachsupervisor::MobileDetachDurableBlocker {
 public:
  explicit brokerDetachBlocker(cspstartrequest::Broker& broker) : broker_(broker) {}
  base::Result<bool> MobileDetachBlocked(
      const attachsupervisor::BootGeneration& boot,
      const std::vector<attachsupervisor::AttachmentID>& attachments, base::WallTime now) override {
    std::vector<cspstartrequest::AttachmentID> targets;
    targets.reserve(attachments.size());
    for (const auto& a : attachments) targets.push_back(a.bytes());
    return broker_.MobileDetachBlocked(boot.bytes(), targets, now);
  }

 private:
  cspstartrequest::Broker& broker_;
};

}  // namespace

std::unique_ptr<LifecycleTicker> NewLifecycleTicker(base::ContinuousClock& clock) {
  class ticker final : public LifecycleTicker {
   public:
    explicit ticker(base::ContinuousClock& clock) : clock_(clock) {}
    bool WaitTick(const base::Signal& stop) override {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLifecycleTick, clock_);
      const bool stopped = !stop.Wait(ctx);
      cancel();
      return !stopped;
    }

   private:
    base::ContinuousClock& clock_;
  };
  return std::make_unique<ticker>(clock);
}

void runtimePartDelete::operator()(cspstartrequest::VaultPersistence* part) const { delete part; }
void runtimePartDelete::operator()(cspstartrequest::Broker* part) const { delete part; }
void runtimePartDelete::operator()(attachsupervisor::MobileDetachDurableBlocker* part) const {
  delete part;
}
void runtimePartDelete::operator()(cspsessionhosts::cooperativeAdmissionAuthority* part) const {
  delete part;
}
void runtimePartDelete::operator()(cspsessionhosts::localAccessTable* part) const { delete part; }

base::Error runtimeBuild::build(const cspfeature::Gate* gate, std::string_view origin,
                                cspvault::Store vault, bool allowCurl,
                                std::shared_ptr<cspsupervisor::VaultPersistence> persistence,
                                std::shared_ptr<attachsupervisor::MobileDetachStartupLoader> loader,
                                const cspcompanionrecords::Settings& settings,
                                cspendpointcatalog::MobileDetachProductAdapter* product,
                                cspstartbridge::ControlTransport* transport, RuntimeClocks clocks) {
  // 1. Check gate, vault, persistence, settings and origin, then hold them.
  if (gate == nullptr || gate->Mode() != cspfeature::kMutationModeLocal || !vault.present() ||
      !persistence || !loader || settings.Validate() ||
      (origin != kOriginLocalCLI && origin != kOriginMobileBootstrap))
    return ErrRuntimeComposition;
  r = std::shared_ptr<Runtime>(new Runtime());
  r->clocks_ = std::move(clocks);
  r->localAccess_ = std::make_unique<cspsessionhosts::localAccessTable>(*r, *r->clocks_.continuous);
  r->gate_ = gate;
  r->vault_ = vault;
  r->allowCurl_ = allowCurl;
  r->settings_ = settings;
  r->origin_ = std::string(origin);
  r->persistence_ = std::move(persistence);
  r->loader_ = std::move(loader);
  // 2. Make the start-request persistence and broker.
  auto startPersistence = cspstartrequest::NewVaultPersistence(vault);
  if (!startPersistence) return startPersistence.error();
  r->startPersistence_ = std::move(*startPersistence);
  auto broker = cspstartrequest::New(r->startPersistence_.get(), kStartRequestQuota);
  if (!broker) return broker.error();
  r->startBroker_ = std::move(*broker);
  r->brokerBlocker_ = std::make_unique<brokerDetachBlocker>(*r->startBroker_);
  // 3. Make the cooperative admission authority.
  r->admission_ = std::make_unique<cspsessionhosts::cooperativeAdmissionAuthority>(
      settings.Revision, *r->clocks_.continuous);
  // 4. On to the supervisor and the rest.
  return buildSupervisor(vault, origin, settings, product, transport, r->admission_.get());
}

}  // namespace cspcompanionruntime
