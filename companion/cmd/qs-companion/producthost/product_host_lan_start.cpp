#include "companion/cmd/qs-companion/producthost/product_host_lan_start.h"

#include <chrono>
#include <thread>

#include "companion/cmd/qs-companion/commandbase/build_variant.h"
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/commandbase/exit_action_queue.h"
#include "companion/cmd/qs-companion/commandbase/packaged_release_source.h"
#include "companion/cmd/qs-companion/commandbase/receipt_directory.h"
#include "companion/cmd/qs-companion/commandbase/startup_progress.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/nativesession/sessions.h"
#include "companion/cmd/qs-companion/productbootstrap/admission.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/productconsole/product_console_writer.h"
#include "companion/cmd/qs-companion/producthost/product_confirmation_factory.h"
#include "companion/cmd/qs-companion/producthost/product_native_categories.h"
#include "companion/cmd/qs-companion/productlan/lan_errors.h"
#include "companion/cmd/qs-companion/productlan/product_lan_control.h"
#include "companion/cmd/qs-companion/productmedia/product_media.h"
#include "companion/cspcompanionruntime/direct_lan_start.h"
#include "companion/csplocalpackage/package_ports.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"

namespace producthost {
namespace {

constexpr auto kMaintenanceWindow = std::chrono::hours(8);

// The direct LAN host as the LAN control's listener.
class directLANListener final : public productlan::productLANListener {
 public:
  explicit directLANListener(std::shared_ptr<cspsessionhosts::DirectLANHost> host)
      : host_(std::move(host)) {}
  ~directLANListener() override { host_->Close(); }
  std::string Address() const override { return host_->Address(); }
  void Close() override { host_->Close(); }
  base::Context Done() const override { return host_->DoneContext(); }
  void Retire() override { host_->Retire(); }

 private:
  const std::shared_ptr<cspsessionhosts::DirectLANHost> host_;
};

cspwormhole::Time InvitationTimeOf(base::WallTime t) {
  base::Result<std::int64_t> ns = t.UnixNanos();
  return ns ? cspwormhole::Time::FromUnixNanos(*ns) : cspwormhole::Time();
}

cspcompanionrecords::MaintenanceInstant InstantOf(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::nanoseconds(t.UnixNanos().value_or(0)));
}

}  // namespace

productlan::productLANOpened startProductHostLAN(const productHostLANStart& in,
                                                 base::ByteView password,
                                                 cspwormhole::Time& expiresAt) {
  base::Result<base::WallTime> start = in.maintenanceTime();
  if (!start) return {nullptr, {}, start.error()};
  base::Result<base::WallTime> end = start->Add(kMaintenanceWindow);
  if (!end) return {nullptr, {}, end.error()};
  expiresAt = InvitationTimeOf(*end);
  base::CancelableContext lanCtx = base::WithCancel(in.host);
  auto fail = [&](base::Error err) {
    lanCtx.cancel();
    return productlan::productLANOpened{nullptr, {}, std::move(err)};
  };
  commandbase::EmbeddedPackagedReleaseSource release;
  base::Result<cspproductadmission::Admission> admission =
      productbootstrap::packagedCompanionBootstrapAdmission(release, *start);
  if (!admission) return fail(admission.error());

  nativesession::productNativeCallerConfig callers;
  callers.RunRoot = in.runRoot;
  callers.Manifest = *in.manifest;
  callers.ManifestHash = *in.artifactSet;
  callers.ExpiresAt = *end;
  callers.Capabilities = productNativeCategories();
  callers.Now = [maintenanceTime = in.maintenanceTime] {
    return maintenanceTime().value_or(base::WallTime());
  };
  std::shared_ptr<nativesession::productNativeSessions> sessions =
      nativesession::productNativeSessions::New(std::move(callers));
  auto failClosing = [&](base::Error err) {
    (void)sessions->Close();
    return fail(std::move(err));
  };
  cspapplication::MediaSignalHandler media =
      productmedia::productMediaSignalHandler({in.runRoot}, *in.nativePackage);
  base::Result<cspsessionhosts::ProductRunConfig> run =
      cspsessionhosts::NewMaintenanceProductRunConfigWithConfirmationFactory(
          InstantOf(*start), InstantOf(*end),
          productLANConfirmationFactory(in.console, in.writer, lanCtx.ctx, *in.nativePackage),
          sessions, {media});
  if (!run) return failClosing(run.error());
  base::Result<cspsessionhosts::ProductRunConfig> withReceipts =
      commandbase::withProductConnectionReceiptDirectory(*run);
  if (!withReceipts) return failClosing(withReceipts.error());

  cspsessionhosts::DirectLANConfig config;
  config.Host = in.bind;
  config.Port = in.port;
  config.TemporaryPassword.assign(password.begin(), password.end());
  config.Admission = std::make_shared<const cspproductadmission::Admission>(std::move(*admission));
  config.Run = in.console->tracker() ? withReceipts->WithStartupProgress(in.console->tracker())
                                     : std::move(*withReceipts);
  config.OnAuthenticated = [lifecycle = in.lifecycle] { return lifecycle->connected(); };
  config.OnDisconnected = [lifecycle = in.lifecycle, actions = in.exitActions, hostCtx = in.host] {
    base::Result<commandbase::connectionExitAction> action = lifecycle->disconnected();
    if (action && *action != commandbase::connectionExitAction::kNone)
      (void)actions->Put(hostCtx, *action);
  };
  auto ports = std::make_shared<csplocalpackage::packageDirectLANPorts>(*in.package);
  base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> started =
      cspcompanionruntime::StartDirectLAN(*ports, lanCtx.ctx, config);
  base::Wipe(config.TemporaryPassword);
  if (!started) return failClosing(started.error());
  std::shared_ptr<cspsessionhosts::DirectLANHost> lanHost = *started;
  // The reports go to the diagnostic hook, which drops them: direct LAN
  // errors are not shown on this console.
  if (cspcompanionrecords::ProtocolHostErrors* errors = lanHost->Errors()) {
    std::thread([lanHost, errors] {
      productlan::reportProductLANErrors(*errors, [](const base::Error& err) {
        commandbase::productE2ENativeCallDiagnostic(err);
      });
    }).detach();
  }
  auto cleanup = [cancel = lanCtx.cancel, sessions, ports] {
    cancel();
    (void)sessions->Close();
  };
  return {std::make_shared<directLANListener>(lanHost), cleanup, {}};
}

}  // namespace producthost
