#include "companion/cmd/qs-companion/companiongui/window_state_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_console_output.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/productconsole/product_console_access.h"
#include "companion/companionwindow/frame_writer.h"

namespace companiongui {

std::string nativeCustomerVersionLine(std::string_view version, std::string_view channel,
                                      std::string_view sourceCommit) {
  if (!nativepackage::validProductCommit(sourceCommit))
    return std::string(kNativeVersionUnavailable);
  std::string line = fmt::format("Version {} · Build {}", version, sourceCommit.substr(0, 12));
  if (channel == "debug") line += " · Entwicklung";
  return line;
}

std::string nativeCustomerVersion(const nativepackage::VerifiedProductNativePackage& package) {
  const commandbase::BuildIdentity& build = commandbase::buildIdentity();
  return nativeCustomerVersionLine(build.version, build.channel, package.sourceCommit);
}

std::string nativeCustomerFooter(std::int64_t seconds, std::int64_t active) {
  seconds = std::max<std::int64_t>(seconds, 0);
  return fmt::format("Laufzeit {:02d}:{:02d}:{:02d} · Aktive Verbindungen: {}", seconds / 3600,
                     seconds / 60 % 60, seconds % 60, active);
}

std::string withoutPositionMark(std::string_view label, std::size_t position) {
  const std::string mark = std::to_string(position) + " · ";
  if (label.starts_with(mark)) label.remove_prefix(mark.size());
  return std::string(label);
}

void fitNativeCustomerState(companionwindow::State& state) {
  while (!state.Output.empty() &&
         companionwindow::EncodeState(state).size() + 1 > companionwindow::kMaxLineBytes) {
    std::size_t drop = std::max<std::size_t>(state.Output.size() / 4, 1);
    while (drop < state.Output.size() &&
           (static_cast<unsigned char>(state.Output[drop]) & 0xC0) == 0x80)
      ++drop;
    state.Output.erase(0, drop);
  }
}

companionwindow::State companionGUI::nativeCustomerState() {
  std::lock_guard lock(mu_);
  companionwindow::State state;
  state.Status = kNativeBaseStatus;
  state.Activity = kNativeBaseActivity;
  state.Error = startupError_;
  state.ShowSequence = nativeShowSequence_;
  state.Output = customerConsoleOutputText(consoleOutput_.get());
  state.Version = nativeVersion_;
  if (startupPreference_) {
    state.Startup = companionwindow::StartupPreference{startupPreference_->PersistentIdentity,
                                                       startupPreference_->NextPersistentIdentity};
  }

  customerAccountView view = customerAccountViewOf(customerAccount_.get());
  companionwindow::AccountView& account = state.Account;
  account.Status = view.Status;
  account.Name = view.Name;
  account.Company = view.Company;
  account.Error = view.Error;
  account.Token = view.Token;
  account.SignedIn = view.SignedIn;
  account.SignedOut = view.SignedOut;
  account.Busy = view.Busy || opening_ || accountBusy_;
  account.Cancelable = accountBusy_;
  for (std::size_t i = 0; i < view.Choices.size(); ++i) {
    const customerAccountChoice& c = view.Choices[i];
    account.Choices.push_back({c.Index, withoutPositionMark(c.Label, i + 1), c.Selected});
  }

  const bool startupEnded = !startupDone_ || startupDone_->Notified();
  if (!product_ && startupEnded && !startupError_.empty()) {
    state.Status = kNativePreparationFailed;
    if (!customerAccount_) {
      account.Status = kNativeAccountUnconfirmed;
      account.Error = startupError_;
    }
  }
  if (product_) {
    guiProductView pv = product_->View();
    state.Activity.clear();
    state.Status = pv.Status;
    state.WormholeCode = pv.WormholeCode;
    state.Active = pv.Active;
    state.Parked = pv.Parked;
    if (!pv.Error.empty()) state.Error = pv.Error;
    if (pv.Parked) state.WormholeCode.clear();
    std::shared_ptr<productconsole::productConsole> console = product_->console();
    if (console && !pv.Parked) {
      state.TemporaryPassword = console->shortAccessPassword(
          std::static_pointer_cast<productconsole::productRelayAccess>(passwordBootstrap_));
    }
  }
  if (nativeStarted_) {
    auto elapsed = clock().Now().Nanos() - nativeStarted_->Nanos();
    state.Footer = nativeCustomerFooter(elapsed / 1'000'000'000, state.Active);
  }
  fitNativeCustomerState(state);
  return state;
}

}  // namespace companiongui
