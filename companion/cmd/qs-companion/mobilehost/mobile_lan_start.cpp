// The Mobile host's LAN host start (see mobile_lan_start.h).
#include "companion/cmd/qs-companion/mobilehost/mobile_lan_start.h"

#include <thread>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/commandbase/build_variant.h"
#include "companion/cmd/qs-companion/commandbase/receipt_directory.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_lan_consents.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_product_process.h"
#include "companion/cmd/qs-companion/productlan/lan_errors.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/direct_lan_host.h"

namespace mobilehost {
namespace {

cspcompanionrecords::MaintenanceInstant instantOf(base::WallTime t) {
  return cspcompanionrecords::MaintenanceInstant(
      std::chrono::nanoseconds(t.UnixNanos().value_or(0)));
}

}  // namespace

base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> startMobileLANHost(
    csplocalpackage::MobileCompanionProduct& product, const base::Context& lanCtx,
    base::WallTime windowStart, base::WallTime windowEnd,
    const nativepackage::VerifiedProductNativePackage& package,
    const cspapplication::MediaSignalHandler& mediaSignal, std::shared_ptr<linkapi::Caller> caller,
    const std::string& password, std::uint16_t port,
    const cspproductadmission::Admission& admission,
    const std::shared_ptr<mobileProductConnectionEvents>& events) {
  // 6. Ask join and login consent locally within the window.
  cspsessionhosts::LocalJoinConsent join = mobileLANJoinConsent(windowStart, windowEnd, package);
  cspsessionhosts::LocalLoginConsent login =
      mobileLANLoginConsent(lanCtx, windowStart, windowEnd, package);
  // 7. Make the product run configuration with its receipt directory.
  std::vector<cspapplication::MediaSignalHandler> media;
  if (mediaSignal) media.push_back(mediaSignal);
  base::Result<cspsessionhosts::ProductRunConfig> run =
      cspsessionhosts::NewMaintenanceProductRunConfig(instantOf(windowStart), instantOf(windowEnd),
                                                      std::move(join), std::move(login),
                                                      std::move(caller), std::move(media));
  if (!run) return base::Fail(run.error());
  base::Result<cspsessionhosts::ProductRunConfig> withReceipts =
      commandbase::withProductConnectionReceiptDirectory(*run);
  if (!withReceipts) return base::Fail(withReceipts.error());
  // 8. Start the direct LAN host on every interface.
  cspsessionhosts::DirectLANConfig config;
  // Every IPv4 interface (the listener's IPv6 sockets are IPv6-only).
  config.Host = "0.0.0.0";
  config.Port = port;
  config.TemporaryPassword.assign(password.begin(), password.end());
  config.Admission = std::make_shared<const cspproductadmission::Admission>(admission);
  config.Run = std::move(*withReceipts);
  config.OnAuthenticated = [events] { return mobileEventsConnected(events); };
  config.OnDisconnected = [events] { mobileEventsDisconnected(events); };
  base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> started =
      product.StartDirectLAN(lanCtx, config);
  base::Wipe(config.TemporaryPassword);
  if (!started) return started;
  std::shared_ptr<cspsessionhosts::DirectLANHost> host = *started;
  // 9: the reports are dropped; the task ends when the host closes.
  if (cspcompanionrecords::ProtocolHostErrors* errors = host->Errors()) {
    std::thread([host, errors] {
      productlan::reportProductLANErrors(*errors, [](const base::Error& err) {
        commandbase::productE2ENativeCallDiagnostic(err);
      });
    }).detach();
  }
  return host;
}

}  // namespace mobilehost
