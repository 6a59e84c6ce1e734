// The Mobile host's LAN host start, steps 6 to 9 of a LAN listener start
// (mobile_lan_access.cpp): the local join and login consents within the
// window, the product run configuration with its receipt directory, the
// direct LAN host on every interface and the task that drops its error
// reports. Apart from the process so that it parses neither the process nor
// its native sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspapplication/server.h"

namespace csplocalpackage {
class MobileCompanionProduct;
}  // namespace csplocalpackage
namespace cspproductadmission {
class Admission;
}  // namespace cspproductadmission
namespace cspsessionhosts {
class DirectLANHost;
}  // namespace cspsessionhosts
namespace linkapi {
class Caller;
}  // namespace linkapi
namespace nativepackage {
struct VerifiedProductNativePackage;
}  // namespace nativepackage

namespace mobilehost {

struct mobileProductConnectionEvents;

// Starts the direct LAN host of `product` on every IPv4 interface at `port`
// with `password` (wiped from the host's configuration after the start),
// `admission` and `caller`; a media signal handler that is set is the run's
// only one. The errors of the run configuration and of the start unchanged.
base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> startMobileLANHost(
    csplocalpackage::MobileCompanionProduct& product, const base::Context& lanCtx,
    base::WallTime windowStart, base::WallTime windowEnd,
    const nativepackage::VerifiedProductNativePackage& package,
    const cspapplication::MediaSignalHandler& mediaSignal, std::shared_ptr<linkapi::Caller> caller,
    const std::string& password, std::uint16_t port,
    const cspproductadmission::Admission& admission,
    const std::shared_ptr<mobileProductConnectionEvents>& events);

}  // namespace mobilehost
