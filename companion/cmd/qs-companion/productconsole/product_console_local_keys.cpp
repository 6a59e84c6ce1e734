// Local keys of the product window: forwarded to the one ready native caller,
// or answered here when no core runs.
#include <array>

#include <fmt/format.h>

#include "companion/cmd/qs-companion/productconsole/product_console.h"

namespace productconsole {

namespace {

constexpr std::array<std::string_view, 21> kLocalKeys = {"0", "1", "2", "A", "C", "D", "F",
                                                         "H", "I", "L", "M", "N", "O", "P",
                                                         "Q", "R", "U", "V", "X", "Y", "CTRL-C"};

bool isLocalKey(std::string_view key) {
  for (auto k : kLocalKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

void productConsole::registerNativeControl(
    std::weak_ptr<nativesession::productNativeControlTarget> target) {
  std::unique_lock lock(nativeMu_);
  // Departed callers are dropped here, so the set never grows with them.
  std::erase_if(nativeControls_, [](const auto& w) { return w.expired(); });
  nativeControls_.push_back(std::move(target));
}

void productConsole::unregisterNativeControl(
    const nativesession::productNativeControlTarget* target) {
  std::unique_lock lock(nativeMu_);
  std::erase_if(nativeControls_, [&](const auto& w) {
    auto p = w.lock();
    return !p || p.get() == target;
  });
}

base::Error productConsole::localControl(const base::Context& ctx, std::string_view key) {
  if (ctx.Done() || !isLocalKey(key)) return ErrLocalCoreUnavailable;
  std::vector<std::weak_ptr<nativesession::productNativeControlTarget>> callers;
  {
    std::shared_lock lock(nativeMu_);
    callers = nativeControls_;
  }
  std::shared_ptr<nativesession::productNativeControlTarget> ready;
  for (const auto& weak : callers) {
    auto caller = weak.lock();
    if (!caller || !caller->localControlReady()) continue;
    if (ready) return ErrLocalCoreUnavailable;
    ready = std::move(caller);
  }
  if (ready) return ready->localControl(ctx, key);
  return coldLocalControl(ctx, key);
}

base::Error productConsole::coldLocalControl(const base::Context& ctx, std::string_view key) {
  if (key == "0" || key == "1" || key == "2") {
    print(fmt::format("Gewünschte Detailstufe: {} (noch nicht von einem aktiven Kern bestätigt).\n",
                      key));
    return {};
  }
  if (key == "C") {
    if (!config_.calibration) return ErrLocalCoreUnavailable;
    return config_.calibration->toggle(ctx);
  }
  if (key == "H") {
    print(
        "Lokale Bedienung: I Status; V Code / Kennwort; M Details; L direktes LAN; P neue "
        "Verbindungen parken; C Kalibrierung; H Hilfe; Q / Strg-C beenden.\n0 / 1 / 2 "
        "gewünschte Detailstufe. R Wiederherstellung; A / Y / D / O / F / X Sitzungsrechte; N "
        "Internetfreigabe; U Update benötigen den passenden aktiven Kern.\n");
    return {};
  }
  return ErrLocalCoreUnavailable;
}

base::Error productConsole::beginLocalCore(const void* core) {
  if (!config_.calibration) return {};
  return config_.calibration->beginCore(core);
}

void productConsole::endLocalCore(const void* core) {
  if (config_.calibration) config_.calibration->endCore(core);
}

}  // namespace productconsole
