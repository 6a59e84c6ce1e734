// What the product window does with the renderer's actions and keys.
#include "companion/cmd/qs-companion/commandbase/connection_lifecycle.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_console_output.h"
#include "companion/cmd/qs-companion/companiongui/window_state_build.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cmd/qs-companion/productconsole/product_console_access.h"

namespace companiongui {
namespace {

bool isAccountKind(std::string_view kind) {
  for (std::string_view k : {"login", "logout", "context", "retry", "cancel", "restore-saved"})
    if (kind == k) return true;
  return false;
}

void writeLine(customerConsoleOutput* out, std::string_view line) {
  if (!out) return;
  out->Write(line);
  out->Write("\n");
}

}  // namespace

base::Error companionGUI::nativeCustomerAction(const companionwindow::Action& action) {
  if (base::Error err = action.Validate()) return err;
  const std::string& kind = action.Kind;
  if (kind == "key") return nativeCustomerKey(action.Key);
  if (kind == "stop") {
    closeStop();
    return {};
  }
  if (kind == "park" || kind == "resume") {
    std::lock_guard lock(mu_);
    if (customerClosed_ || opening_ || accountBusy_ || !product_ || !customerContext_ ||
        customerContext_->Done()) {
      return ErrNativeWindow;
    }
    if (kind == "park") {
      if (!product_->parkAdmission()) return ErrNativeWindow;
      passwordBootstrap_.reset();
      return {};
    }
    customerAccountView view = customerAccountViewOf(customerAccount_.get());
    if (view.Busy || (!view.SignedIn && !view.SignedOut)) return ErrNativeWindow;
    return product_->resumeAdmission() ? base::Error() : ErrNativeWindow;
  }
  if (kind == "identity-session") return customerIdentityPreferenceCommand(false);
  if (kind == "identity-persistent") return customerIdentityPreferenceCommand(true);
  if (isAccountKind(kind))
    return customerAccountCommand("/account/" + kind, action.Remember, action.Token, action.Choice);
  // The media actions: this product keeps no media permission record.
  return ErrNativeWindow;
}

base::Error companionGUI::nativeCustomerKey(std::string_view key) {
  if (!companionwindow::ValidKey(key)) return companionwindow::ErrAction;
  if (key == "Q" || key == "CTRL-C") {
    closeStop();
    return {};
  }
  std::shared_ptr<guiProductSession> product;
  std::shared_ptr<productconsole::productConsole> console;
  base::Context ctx;
  {
    std::lock_guard lock(mu_);
    if (customerClosed_ || !product_ || !customerContext_ || customerContext_->Done())
      return ErrNativeWindow;
    console = product_->console();
    if (!console) return ErrNativeWindow;
    product = product_;
    ctx = *customerContext_;
  }
  if (key == "M") {
    console->showManualAccess();
    return {};
  }
  if (key == "P") {
    companionwindow::Action next;
    next.Kind = product->View().Parked ? "resume" : "park";
    return nativeCustomerAction(next);
  }
  if (key == "V") {
    std::shared_ptr<productconsole::productRelayAccess> access = console->currentAccess();
    {
      std::lock_guard lock(mu_);
      passwordBootstrap_ = access;
    }
    console->showAccess();
    return {};
  }
  if (key == "I") {
    console->showStatus();
    return {};
  }
  if (key == "L") {
    std::shared_ptr<commandbase::connectionLifecycle> lifecycle = product->lifecycle();
    std::shared_ptr<productconsole::productLANControl> lan = product->lanControl();
    bool toggled = lifecycle && !lifecycle->isParked() && lan && !lan->toggle(ctx);
    if (!toggled) writeLine(consoleOutput_.get(), kNativeLANUnavailable);
    return {};
  }
  if (base::Error err = console->localControl(ctx, key)) {
    writeLine(consoleOutput_.get(), kNativeOneCoreRequired);
    return err;
  }
  return {};
}

}  // namespace companiongui
