// The host's making (newHost and its checks), its TCP listener, its error
// queue and what it asks of the supervisor for every run.
#include "companion/cspapplicationruntime/host.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/linkapi/interceptor_chain.h"

namespace cspapplicationruntime {
namespace {

bool oneOf(std::string_view v, std::string_view a, std::string_view b) { return v == a || v == b; }

class tcpHostListener final : public HostListener {
 public:
  explicit tcpHostListener(std::unique_ptr<cspcarrier::TCPListener> l) : l_(std::move(l)) {}
  base::Result<std::unique_ptr<cspcarrier::Conn>> Accept(const base::Context& ctx) override {
    return l_->Accept(ctx);
  }
  void Close() override { l_->Close(); }
  bool IsClosedError(const base::Error& err) const override {
    return base::Is(err, cspcarrier::ErrConnClosed);
  }

 private:
  std::unique_ptr<cspcarrier::TCPListener> l_;
};

}  // namespace

std::unique_ptr<HostListener> TCPHostListener(std::unique_ptr<cspcarrier::TCPListener> listener) {
  if (!listener) return nullptr;
  return std::make_unique<tcpHostListener>(std::move(listener));
}

bool HostErrors::Offer(base::Error err) {
  std::lock_guard lock(mu_);
  if (q_.size() >= capacity_) return false;
  q_.push_back(std::move(err));
  return true;
}

std::optional<base::Error> HostErrors::TryPop() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  base::Error e = std::move(q_.front());
  q_.pop_front();
  return e;
}

std::size_t HostErrors::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

base::Result<std::shared_ptr<Host>> newHost(std::string_view route, std::string_view endpointType,
                                            std::string_view catalogEndpoint, HostConfig config) {
  const auto* policy = std::get_if<ActionPolicyCallback>(&config.ActionPolicy);
  const auto* local = std::get_if<LocalAccessCallback>(&config.LocalAccess);
  const bool policyChosen =
      std::holds_alternative<NoActionPolicy>(config.ActionPolicy) || (policy != nullptr && *policy);
  const bool localChosen =
      std::holds_alternative<NoLocalAccess>(config.LocalAccess) || (local != nullptr && *local);
  if (!config.Supervisor || !config.Caller || config.EndpointID.empty() || !config.Contracts ||
      !policyChosen || !localChosen) {
    return base::Fail(ErrHostConfiguration);
  }
  if (!oneOf(route, kRouteDirectCompanion, kRouteViaMobile) ||
      !oneOf(endpointType, "companion", "hybrid") ||
      !oneOf(catalogEndpoint, "companion", "mobile")) {
    return base::Fail(ErrHostRoute);
  }
  if (!config.Now) config.Now = [] { return base::SystemWallClock().Now(); };
  if (config.MaximumConnections == 0) config.MaximumConnections = 16;
  if (config.MaximumConnections < 1 || config.MaximumConnections > 16) {
    return base::Fail(ErrHostConnectionLimit);
  }
  std::shared_ptr<linkapi::OperationInterceptor> interceptor = config.Interceptor;
  if (config.EndpointCatalog) {
    auto catalog = config.EndpointCatalog->Interceptor();
    if (!interceptor) {
      interceptor = catalog;
    } else if (catalog) {
      auto chain = linkapi::NewInterceptorChain({interceptor, catalog});
      if (!chain) return base::Fail(chain.error());
      interceptor = *chain;
    }
  }
  auto snapshot = config.Supervisor->ApplicationRuntimeSnapshot();
  // The boot's one ledger, which every host and server of the boot shares,
  // so its limits hold for the boot and not per host.
  auto appLedger = std::dynamic_pointer_cast<cspapplication::ResourceLedger>(snapshot.Ledger);
  if (!snapshot.Ok || !appLedger) return base::Fail(ErrHostLedgerUnavailable);

  auto h = std::shared_ptr<Host>(new Host());
  h->supervisor_ = std::move(config.Supervisor);
  h->route_ = std::string(route);
  h->endpointType_ = std::string(endpointType);
  h->catalogEndpoint_ = std::string(catalogEndpoint);
  h->boot_ = snapshot.Boot;
  h->bootDone_ = snapshot.BootDone;
  h->ledger_ = snapshot.Ledger;
  h->appLedger_ = std::move(appLedger);
  h->caller_ = std::move(config.Caller);
  h->interceptor_ = std::move(interceptor);
  h->endpointCatalog_ = std::move(config.EndpointCatalog);
  h->endpointID_ = std::move(config.EndpointID);
  h->random_ = config.Random;
  h->now_ = std::move(config.Now);
  h->maximumConnections_ = config.MaximumConnections;
  h->mediaPermit_ = std::move(config.MediaPermit);
  h->mediaSignal_ = std::move(config.MediaSignal);
  h->registrySetup_ = std::move(config.RegistrySetup);
  if (local != nullptr) h->localAccess_ = *local;
  h->customerRuntime_ = std::move(config.CustomerRuntime);
  h->runtimeLease_ = std::move(config.RuntimeLease);
  h->connectionReceipt_ = std::move(config.ConnectionReceipt);
  if (policy != nullptr) h->actionPolicy_ = *policy;
  h->bulk_ = std::move(config.Bulk);
  h->contracts_ = std::move(config.Contracts);
  h->errors_ = std::make_shared<HostErrors>(static_cast<std::size_t>(h->maximumConnections_));
  return h;
}

base::Error Host::closeChannel(base::WallTime at, bool normal,
                               const attachsupervisor::CommittedApplicationBinding& binding) {
  return normal ? supervisor_->EndChannelSession(binding.AttachmentID, binding.ChannelID, at)
                : supervisor_->CloseChannel(binding.AttachmentID, binding.ChannelID, at);
}

bool Host::epochConfirmed() const {
  return supervisor_->ValidateApplicationRuntimeEpoch(boot_, ledger_);
}

base::IOResult lockedHostRandom::Read(base::MutableByteView buf) {
  std::lock_guard lock(host_->randomMu_);
  return host_->random_->Read(buf);
}

}  // namespace cspapplicationruntime
