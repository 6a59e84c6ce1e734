// Starting a direct LAN host on a package, and on the Mobile product.
//
// StartDirectLAN checks the configuration before it builds anything
// (ErrDirectLANConfig: no runtime, an ended context, an admission whose own
// product is not "qs-companion", a missing join or login prompt or caller, a
// password other than exactly 48 lower-case hexadecimal characters). It then
// builds, in order: the lifetime context from the run's continuous limit
// (cspcontinuous::ErrLimitContextUnavailable without one or when it has run
// out), the identity, the product consent, the package's direct callbacks,
// the OPAQUE setup, the Join host (at most 2 pending), the Login host on the
// direct route (directStatus2), the TCP listener on "Host:port" or
// "[Host]:port" (47641 for port 0) and the protocol host (password
// bootstraps, 300 s runs). A failure undoes what was built in reverse order
// (the Join and Login hosts closed and no longer runtime owners) and returns
// that step's error. The decoded password, the key material and the setup
// copies never outlive the call.
//
// The started host closes by itself when the lifetime context ends (the
// run's limit ran out or `ctx` ended): a callback on the shared timer
// service hands the close to a shared worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace cspsessionhosts {
struct DirectLANConfig;
class DirectLANHost;
}  // namespace cspsessionhosts

namespace cspcompanionruntime {

class DirectLANPorts;

inline constexpr std::chrono::seconds kDirectLANRunTimeout{300};
inline constexpr int kDirectLANMaximumPending = 2;

base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> StartDirectLAN(
    DirectLANPorts& package, const base::Context& ctx,
    const cspsessionhosts::DirectLANConfig& config);

// What the Mobile-started product host offers a direct LAN start: a counted
// use of its package.
class MobileDirectLANProduct {
 public:
  virtual ~MobileDirectLANProduct() = default;
  // The product's package (null when it has none) and the function that
  // ends the counted use; the function is always callable.
  virtual std::pair<DirectLANPorts*, std::function<void()>> beginLocalUse() = 0;
};

// StartDirectLAN on the product's package, holding a use count for the start
// only (not the host's life). ErrMobileDirectLAN when the product has no
// package; otherwise the package start's result.
base::Result<std::shared_ptr<cspsessionhosts::DirectLANHost>> StartDirectLAN(
    MobileDirectLANProduct& product, const base::Context& ctx,
    const cspsessionhosts::DirectLANConfig& config);

}  // namespace cspcompanionruntime
