// The local guide of the Mobile host's direct offers: a temporary bootstrap
// and its "direct-access.json" for the prepared connection of a run, at most
// one at a time, and the invitation code it holds.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/productbootstrap/product_bootstrap.h"
#include "companion/cspbootstrap/server.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace mobilehost {
namespace {

constexpr std::string_view kUnavailable = "unavailable";

cspwormhole::Time invitationTime(base::WallTime t) {
  base::Result<std::int64_t> ns = t.UnixNanos();
  return ns ? cspwormhole::Time::FromUnixNanos(*ns) : cspwormhole::Time();
}

base::WallTime wallTimeOf(cspwormhole::Time t) {
  if (t.IsZero()) return {};
  return base::WallTime::FromUnixNanosFloor(t.UnixNanos());
}

}  // namespace

// ---- The local guide ----------------------------------------------------------

base::Error sealedMobileProductProcess::publishDirectLocalGuide(
    const base::Context& ctx, const MobileProductConnectionGuide& guide,
    const cspsessionhosts::ProductRunConfig& run) {
  // 1. Require the product.
  if (!product_) return ErrLocalDirectAccess;
  // 2. Take the bootstrap admission.
  base::Result<cspproductadmission::Admission> admission = bootstrapAdmission();
  if (!admission) {
    reportDirect(ctx, "bootstrap_admission", kUnavailable);
    return ErrLocalDirectAdmission;
  }
  // 3. Take the prepared connection's relay carriers.
  std::function<base::WallTime()> now = now_;
  base::Result<std::vector<framedrelay::Carrier>> carriers = guide.prepared.RelayCarriers(now);
  if (!carriers) {
    reportDirect(ctx, "relay_carriers", kUnavailable);
    return carriers.error();
  }
  // 4. Start the local bootstrap.
  productbootstrap::productBootstrapInputs in;
  in.root = root_;
  in.computerID = computerID_;
  in.relayAddress = guide.prepared.RelayAddress();
  in.connectionInfo = [text = guide.CopyText](const base::Context&) -> base::Result<std::string> {
    return text;
  };
  in.accessPath = localAccessPath_;
  in.publicRouteHandle = idRoute_;
  in.requestedExpiry = invitationTime(guide.invitationExpiresAt);
  in.admission = std::move(*admission);
  in.clock = [now] { return invitationTime(now()); };
  std::weak_ptr<csplocalpackage::MobileCompanionProduct> weak = product_;
  in.serve = [weak, run](const base::Context& serveCtx, bool isPublic,
                         cspbootstrap::ServerConfig config) -> base::Error {
    auto product = weak.lock();
    if (!product) return csplocalpackage::ErrMobileProductUnavailable;
    return product->ServeProductRegistryBootstrap(serveCtx, std::move(config), run, isPublic);
  };
  in.relayCarriers = std::move(*carriers);
  base::Result<std::shared_ptr<productbootstrap::productBootstrap>> started =
      productbootstrap::startProductBootstrap(ctx, std::move(in));
  if (!started) {
    reportDirect(ctx, "local_bootstrap", kUnavailable);
    return started.error();
  }
  // 5. Keep it as the one bootstrap, or retire it if one is already held.
  std::shared_ptr<productbootstrap::productBootstrap> extra;
  {
    std::lock_guard lock(bootstrapMu_);
    if (bootstrap_) {
      extra = *started;
    } else {
      bootstrap_ = *started;
    }
  }
  if (extra) {
    extra->retire();
    return ErrLocalDirectBootstrapActive;
  }
  reportDirect(ctx, "local_guide", "ready");
  return {};
}

void sealedMobileProductProcess::retireDirectLocalGuide() {
  std::shared_ptr<productbootstrap::productBootstrap> held;
  {
    std::lock_guard lock(bootstrapMu_);
    held = std::exchange(bootstrap_, nullptr);
  }
  if (held) {
    held->retire();
    return;
  }
  if (!localAccessPath_.empty()) {
    std::error_code ec;
    std::filesystem::remove(localAccessPath_, ec);
  }
}

std::pair<std::string, base::WallTime> sealedMobileProductProcess::currentDirectInvitation() {
  std::lock_guard lock(bootstrapMu_);
  if (!bootstrap_ || !bootstrap_->invitation()) return {};
  auto [code, expiry] = bootstrap_->invitation()->currentCode();
  if (code.empty()) return {};
  return {std::move(code), wallTimeOf(expiry)};
}

}  // namespace mobilehost
