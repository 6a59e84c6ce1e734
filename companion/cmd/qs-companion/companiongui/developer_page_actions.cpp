// The developer page's form actions: unlock and stop the local companion,
// park and resume the product session, its Join and Login decisions, and
// the start, stop and actions of the diagnostic modes; each answers with the
// page (render) or a redirect to it.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "companion/cmd/qs-companion/companiongui/developer_page.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_exchange.h"
#include "companion/cmd/qs-companion/companiongui/developer_page_writer.h"
#include "companion/cmd/qs-companion/companiongui/running_package.h"
#include "companion/cmd/qs-companion/productconsole/temporary_opaque_session.h"

namespace companiongui {

namespace {

constexpr std::string_view kTemporaryBusy =
    "A temporary OPAQUE transition is already active or unavailable.";
constexpr std::string_view kCurlBusy =
    "A connection mode transition is already active or unavailable.";
constexpr std::string_view kUnlockFailed =
    "The Vault could not be unlocked or initialized. No connection was started.";
constexpr std::string_view kModeChanged = "The local Companion changed during the mode transition.";
constexpr std::string_view kParkingUnavailable =
    "Product parking is unavailable while an independent diagnostic mode is active or changing.";

void Redirect(rawendpoint::Response& r) {
  r.status = 303;
  r.fields.emplace_back("Location", "/");
}

}  // namespace

void companionGUI::render(reply& out, unsigned status, std::string_view message) {
  developerPageData d;
  std::shared_ptr<commandbase::runningCompanion> running;
  std::shared_ptr<guiProductSession> product;
  std::shared_ptr<guiProductCurlSession> curl;
  std::shared_ptr<guiTemporarySession> temporary;
  bool otherMode = false, modesAllowed = false;
  {
    std::lock_guard lock(mu_);
    d.CSRF = csrf_;
    running = running_;
    d.KeepWaiting = running_ && runningKeepWaiting_;
    d.Cooperative = running_ && runningCooperative_;
    product = product_;
    curl = curl_;
    temporary = temporary_;
    otherMode = curl_ || temporary_ || curlStarting_ || temporaryStarting_;
    modesAllowed = running_ && !env_.manifest.empty();
    if (product) {
      d.HasProduct = true;
      d.Product = product->View();
      d.Product.OtherModeActive = otherMode;
    }
    if (curl) {
      d.Curl = curl->View();
    } else {
      d.Curl.Enabled = modesAllowed && !temporary;
    }
    if (temporary) {
      d.Temporary = temporary->View();
    } else {
      d.Temporary.Enabled = modesAllowed && !curl;
    }
  }
  const commandbase::BuildIdentity& build = commandbase::buildIdentity();
  d.Message = std::string(message);
  d.Version = std::string(build.version);
  d.Provenance = std::string(build.sourceCommit);
  d.Signature = std::string(build.originStatus);
  d.Root = env_.root;
  d.DefaultRelay = env_.defaultRelay;
  d.NewVault = commandbase::localFirstStart(env_.root);
  d.Running = running != nullptr;
  if (running) {
    d.Identity = running->identity;
    d.Fingerprint = running->identity.FingerprintText();
  }
  out.response.status = status;
  out.response.fields.emplace_back("Content-Type", "text/html; charset=utf-8");
  out.response.fields.emplace_back("Content-Security-Policy", std::string(kDeveloperPageCSP));
  out.response.body = writeDeveloperPage(d);
}

void companionGUI::unlock(form& f, reply& out) {
  std::string exitPolicy(formValue(f.fields, "connection_exit_policy"));
  if (exitPolicy.empty()) exitPolicy = "wait";
  if (exitPolicy != "end" && exitPolicy != "park" && exitPolicy != "wait") {
    f.passphrase.Clear();
    return render(out, 400, "Choose a valid Companion connection-end rule.");
  }
  commandbase::localCompanionOptions options;
  options.realm = std::string(formValue(f.fields, "realm"));
  options.displayName = std::string(formValue(f.fields, "display_name"));
  options.keepWaiting = formValue(f.fields, "keep_waiting") == "yes";
  options.cooperativePilot = formValue(f.fields, "cooperative") == "yes";
  options.securityRelay = std::string(formValue(f.fields, "security_relay"));
  options.passphrase = std::move(f.passphrase);
  if (options.passphrase.empty()) return render(out, 400, "A Vault passphrase is required.");
  bool runs = false, closed = false;
  {
    std::lock_guard lock(mu_);
    runs = running_ != nullptr;
    closed = customerClosed_;
  }
  if (runs) return render(out, 409, "The local Companion is already running.");
  if (closed) return render(out, 400, kUnlockFailed);
  auto opened = env_.open(env_.root, std::move(options));
  if (!opened) return render(out, 400, kUnlockFailed);
  std::shared_ptr<commandbase::runningCompanion> running(std::move(*opened));
  // Read once here: the package's settings are not to be read while a stop
  // closes it.
  const auto settings = runningPackageSettings(*running);
  bool raced = false, failed = false, closing = false;
  {
    std::lock_guard lock(mu_);
    if (customerClosed_) {
      closing = true;
    } else if (running_) {
      raced = true;
    } else {
      running_ = running;
      runningKeepWaiting_ = settings.KeepWaiting;
      runningCooperative_ = settings.CooperativePilot;
      productExitPending_ = false;
      if (!env_.manifest.empty()) {
        base::Result<std::shared_ptr<guiProductSession>> session =
            base::Fail(base::Error::Fixed("GUI product listener unavailable"));
        if (env_.startProduct) {
          session = env_.startProduct(
              guiProductStart{running, env_.manifest, exitPolicy, productEndCallback(running)});
        }
        if (session) {
          product_ = *session;
        } else {
          running_.reset();
          failed = true;
        }
      }
    }
  }
  if (raced || failed || closing) (void)running->Close();
  if (closing) return render(out, 400, kUnlockFailed);
  if (raced) return render(out, 409, "The local Companion is already running.");
  if (failed) return render(out, 400, "The authenticated product listener could not be started.");
  Redirect(out.response);
}

void companionGUI::stopLocal(reply& out) {
  if (closeRunning()) {
    closeStop();
    render(out, 500, ErrCustomerStore.Message());
    return;
  }
  render(out, 200, "Telvora Companion stopped locally.");
  // The answer reaches the browser before the page ends.
  out.after = [this] { closeStopAfter(kDeveloperPageStopDelay); };
}

void companionGUI::setProductParking(form&, bool park, reply& out) {
  bool done = false;
  {
    std::lock_guard lock(mu_);
    if (product_ && !curl_ && !temporary_ && !curlStarting_ && !temporaryStarting_) {
      done = park ? product_->parkAdmission() : product_->resumeAdmission();
    }
  }
  if (!done) return render(out, 409, kParkingUnavailable);
  Redirect(out.response);
}

void companionGUI::productDecision(form& f, bool join, reply& out) {
  const bool taken = join ? confirmProductJoin(f.fields) : confirmProductLogin(f.fields);
  if (!taken) {
    return render(out, 409,
                  join ? "No matching Join confirmation is pending."
                       : "No matching Login confirmation is pending.");
  }
  Redirect(out.response);
}

void companionGUI::startMode(form& f, bool temporary, reply& out) {
  const std::string mode(formValue(f.fields, "route_mode"));
  const std::string relay(formValue(f.fields, "relay_address"));
  const std::string lan(formValue(f.fields, "lan_public_host"));
  base::Error invalid =
      temporary ? productconsole::validateTemporaryOPAQUEStart(mode, relay, lan)
                : (env_.validateCurl ? env_.validateCurl(mode, relay, lan) : base::Error());
  if (invalid) return render(out, 400, invalid.Message());
  std::shared_ptr<commandbase::runningCompanion> running;
  std::shared_ptr<guiProductSession> replaced;
  bool allowed = false;
  {
    std::lock_guard lock(mu_);
    allowed = running_ && !env_.manifest.empty() && !curl_ && !temporary_ && !curlStarting_ &&
              !temporaryStarting_ &&
              (!product_ || (product_->lifecycleReady() && !product_->lifecycleParked()));
    if (allowed) {
      running = running_;
      if (temporary) {
        temporaryStarting_ = true;
        replaced = std::exchange(product_, nullptr);
      } else {
        curlStarting_ = true;
      }
    }
  }
  if (!allowed) return render(out, 409, temporary ? kTemporaryBusy : kCurlBusy);
  // The temporary mode replaces the organization product listener for the
  // rest of the run; the curl mode runs beside it.
  if (replaced) (void)replaced->Close();
  guiModeStart start{running, env_.manifest, mode, relay, lan};
  std::shared_ptr<void> session;
  base::Error failed;
  if (temporary) {
    auto started = env_.startTemporary(start);
    if (started)
      session = *started;
    else
      failed = started.error();
  } else if (env_.startCurl) {
    auto started = env_.startCurl(start);
    if (started)
      session = *started;
    else
      failed = started.error();
  } else {
    failed = base::Error::Fixed("GUI Curl listener unavailable");
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    bool& starting = temporary ? temporaryStarting_ : curlStarting_;
    if (running_ != running || !starting) {
      changed = true;
    } else {
      starting = false;
      if (session && temporary) temporary_ = std::static_pointer_cast<guiTemporarySession>(session);
      if (session && !temporary) curl_ = std::static_pointer_cast<guiProductCurlSession>(session);
    }
  }
  if (changed) {
    if (session && temporary) std::static_pointer_cast<guiTemporarySession>(session)->Close();
    if (session && !temporary)
      (void)std::static_pointer_cast<guiProductCurlSession>(session)->Close();
    return render(out, 409, kModeChanged);
  }
  if (!session) {
    finishPendingProductExit();
    return render(
        out, 400,
        temporary ? "The independent temporary OPAQUE session could not be started. No fallback "
                    "was attempted."
                  : "The pinned Curl connection could not be started. No fallback was attempted.");
  }
  watchDiagnosticEnd(temporary, session);
  Redirect(out.response);
}

void companionGUI::stopMode(form&, bool temporary, reply& out) {
  std::shared_ptr<guiTemporarySession> temp;
  std::shared_ptr<guiProductCurlSession> curl;
  {
    std::lock_guard lock(mu_);
    if (temporary)
      temp = std::exchange(temporary_, nullptr);
    else
      curl = std::exchange(curl_, nullptr);
  }
  if (temporary) {
    if (!temp) return render(out, 409, "No temporary OPAQUE session is active.");
    temp->Close();
    finishPendingProductExit();
    return render(out, 200, "The temporary OPAQUE session and its credentials were revoked.");
  }
  if (!curl) return render(out, 409, "No Curl connection is active.");
  base::Error err = curl->Close();
  finishPendingProductExit();
  if (err) return render(out, 500, "The Curl connection closed with a local cleanup error.");
  render(out, 200, "The Curl connection and all issued access were revoked.");
}

void companionGUI::curlAction(form& f, std::string_view action, reply& out) {
  std::shared_ptr<guiProductCurlSession> curl;
  {
    std::lock_guard lock(mu_);
    curl = curl_;
  }
  const std::string_view decision = formValue(f.fields, "decision");
  const std::string_view token = formValue(f.fields, "decision_token");
  if (action == "issue") {
    if (!curl || !curl->issue())
      return render(out, 409, "A Curl connection is already being prepared or unavailable.");
  } else if (action == "consent") {
    const bool known = decision == "AUTHORIZE" || decision == "DENY";
    if (!curl || !known || !curl->submitConsent(token, decision == "AUTHORIZE")) {
      return render(out, 409, "No matching Curl approval is pending.");
    }
  } else {
    const bool known = decision == "ADD SECOND CONTROLLER" || decision == "DENY";
    if (!curl || !known ||
        !curl->submitCooperative(token, decision == "ADD SECOND CONTROLLER",
                                 formValue(f.fields, "cooperative") == "yes")) {
      return render(out, 409, "No matching second-controller approval is pending.");
    }
  }
  Redirect(out.response);
}

}  // namespace companiongui
