// The GUI record: its tokens, start-up choice, customer preparation, the
// account commands, the end of the product session and the once-only close.
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"

#include <unistd.h>

#include <cerrno>

#include "base/bytes.h"
#include "base/encoding.h"
#include "companion/accountnative/errors.h"
#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"
#include "companion/cmd/qs-companion/companiongui/customer_console_output.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/guilauncher/launcher.h"

namespace companiongui {
namespace {

using accountnative::ErrServiceUnavailable;

bool Ended(const std::optional<base::Context>& ctx) { return !ctx || ctx->Done(); }

bool KnownPath(std::string_view path) {
  for (std::string_view p : {kAccountLoginPath, kAccountRetryPath, kAccountCancelPath,
                             kAccountLogoutPath, kAccountContextPath, kAccountRestoreSavedPath}) {
    if (path == p) return true;
  }
  return false;
}

}  // namespace

std::string randomToken(base::Random& random, std::size_t count) {
  base::SecretBytes raw(count);
  random.Fill(raw.mutable_view());
  return base::EncodeBase64url(raw.view());
}

namespace {
companionGUI::environment withDefaults(companionGUI::environment env) {
  if (env.windowOutput && !env.consoleOutput) {
    std::weak_ptr<customerConsoleOutput> weak = env.windowOutput;
    env.consoleOutput = [weak](std::string_view text) {
      if (auto out = weak.lock()) out->Write(text);
    };
  }
  if (!env.open) {
    env.open = [](std::string_view root, commandbase::localCompanionOptions options) {
      return commandbase::openLocalCompanion(root, std::move(options));
    };
  }
  if (!env.startTemporary) env.startTemporary = startPageTemporaryOPAQUE;
  if (!env.openLauncher) env.openLauncher = guilauncher::OpenLauncher;
  return env;
}
}  // namespace

namespace {
companionGUI::stopSignal stopSignalOf(base::CancelableContext c) {
  companionGUI::stopSignal s;
  s.ctx = std::move(c.ctx);
  s.cancel = std::move(c.cancel);
  return s;
}
}  // namespace

companionGUI::companionGUI(environment env)
    : env_(withDefaults(std::move(env))),
      stop_(stopSignalOf(base::WithCancel({}))),
      consoleOutput_(env_.windowOutput) {
  base::Random& random = env_.random ? *env_.random : base::SystemRandom();
  nonce_ = randomToken(random, 24);
  csrf_ = randomToken(random, 24);
  session_ = randomToken(random, 32);
}

companionGUI::~companionGUI() {
  (void)close();
  stopTimer_.Stop();
}

base::ContinuousClock& companionGUI::clock() const {
  return env_.clock ? *env_.clock : base::SystemContinuousClock();
}

void companionGUI::beginCustomerWork(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::lock_guard lock(mu_);
  if (customerClosed_ || customerContext_) {
    cancel();
    return;
  }
  customerContext_ = ctx;
  customerCancel_ = cancel;
}

void companionGUI::setOpening(bool opening) {
  std::lock_guard lock(mu_);
  opening_ = opening;
}

base::Result<std::pair<std::string, bool>> companionGUI::customerStartupChoice(
    const base::Context& ctx, std::string_view directory) {
  {
    std::lock_guard lock(mu_);
    if (ctx.Done() || customerClosed_) return base::Fail(ErrServiceUnavailable);
    if (startupPreference_) {
      return std::pair{preferenceDirectory_, startupPreference_->PersistentIdentity};
    }
  }
  // Read without the lock: a file read is no reason to hold up the window.
  auto persistent = readCustomerStartupPreference(directory);
  if (!persistent) return base::Fail(persistent.error());
  std::lock_guard lock(mu_);
  if (ctx.Done() || customerClosed_) return base::Fail(ErrServiceUnavailable);
  if (!startupPreference_) {
    preferenceDirectory_ = std::string(directory);
    startupPreference_ = customerStartupPreference{*persistent, *persistent};
  }
  return std::pair{preferenceDirectory_, startupPreference_->PersistentIdentity};
}

base::Error companionGUI::customerIdentityPreferenceCommand(bool persistent) {
  std::lock_guard lock(mu_);
  if (customerClosed_ || opening_ || accountBusy_ || !startupPreference_ ||
      preferenceDirectory_.empty() || Ended(customerContext_)) {
    return ErrServiceUnavailable;
  }
  if (base::Error err = writeCustomerStartupPreference(preferenceDirectory_, persistent))
    return err;
  startupPreference_->NextPersistentIdentity = persistent;
  return {};
}

base::Error companionGUI::retireCustomerStartupState(
    std::shared_ptr<commandbase::runningCompanion> running,
    std::unique_ptr<customerSessionState> session) {
  base::Error err = session ? session->Close() : (running ? running->Close() : base::Error());
  if (err) {
    std::lock_guard lock(mu_);
    runningCloseErr_ = runningCloseErr_ ? base::Join({runningCloseErr_, err}) : err;
    if (session) sessionState_ = std::move(session);
  }
  return err;
}

base::Result<std::shared_ptr<customerAccount>> companionGUI::prepareCustomerBase(
    const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::shared_ptr<commandbase::runningCompanion> running;
  std::shared_ptr<customerAccount> account;
  {
    std::lock_guard lock(mu_);
    running = running_;
    account = customerAccount_;
  }
  if (!running) {
    if (!env_.verify) return base::Fail(ErrCustomerProtectedStore);
    auto package = env_.verify(env_.manifest);
    if (!package) return base::Fail(ErrCustomerProtectedStore);
    if (!env_.instanceDirectory) return base::Fail(ErrServiceUnavailable);
    auto instance = env_.instanceDirectory();
    if (!instance) return base::Fail(instance.error());
    auto choice = customerStartupChoice(ctx, *instance);
    if (!choice) return base::Fail(choice.error());
    auto state = openCustomerStartupState(env_.root, choice->first, env_.securityRelay,
                                          choice->second, env_.opener, *package);
    if (!state) return base::Fail(state.error());
    std::shared_ptr<commandbase::runningCompanion> opened =
        state->session ? state->session->running : std::move(state->running);
    std::unique_lock lock(mu_);
    if (customerClosed_ || ctx.Done()) {
      lock.unlock();
      base::Error retired = retireCustomerStartupState(opened, std::move(state->session));
      return base::Fail(retired ? base::Join({ErrServiceUnavailable, retired})
                                : ErrServiceUnavailable);
    }
    running_ = opened;
    sessionState_ = std::move(state->session);
    running = opened;
  }
  if (!account) {
    if (!env_.newAccount) return base::Fail(ErrServiceUnavailable);
    auto made = env_.newAccount(running->packageRoot);
    if (!made) return base::Fail(made.error());
    account = *made;
    account->pending();
    std::lock_guard lock(mu_);
    if (customerAccount_) {
      account = customerAccount_;
    } else {
      customerAccount_ = account;
    }
  }
  if (base::Error err = ctx.Err()) return base::Fail(err);
  return account;
}

base::Error companionGUI::ensureCustomerProduct(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  std::lock_guard lock(mu_);
  if (customerClosed_ || !running_ || !customerAccount_) return ErrServiceUnavailable;
  auto captured = customerAccount_->client().CaptureConnectionSelection(ctx);
  if (!captured) return captured.error();
  if (!product_) {
    if (!env_.startCustomerProduct) return ErrServiceUnavailable;
    customerProductStart start;
    start.running = running_;
    start.manifest = env_.manifest;
    start.account = customerAccount_;
    start.consoleOutput = env_.consoleOutput;
    start.developmentArms = env_.developmentArms;
    start.ended = productEndCallback(running_);
    auto session = env_.startCustomerProduct(start);
    if (!session) return session.error();
    product_ = *session;
  }
  startupError_.clear();
  return {};
}

base::Error companionGUI::openCustomerAccountBrowser(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    if (customerClosed_ || !env_.openBrowser) return ErrServiceUnavailable;
  }
  // The opener waits for an outside program; holding the lock across it would
  // let a hanging opener hold up "/account/cancel", close and every view.
  if (env_.openBrowser(url)) return ErrServiceUnavailable;
  return {};
}

base::Error companionGUI::openCustomer(const base::Context& ctx) {
  auto account = prepareCustomerBase(ctx);
  base::Error err = account ? base::Error() : account.error();
  if (!err && *account) err = (*account)->restore(ctx, true);
  if (!err) err = ensureCustomerProduct(ctx);
  if (err) {
    std::lock_guard lock(mu_);
    if (customerAccount_) customerAccount_->failed(err);
    startupError_ = customerAccountError(err);
  }
  return err;
}

base::Error companionGUI::customerAccountCommand(std::string_view path, bool remember,
                                                 std::string_view token, std::string_view choice) {
  if (!KnownPath(path)) return ErrServiceUnavailable;
  if (path == kAccountCancelPath) {
    std::optional<base::CancelFunc> cancel;
    {
      std::lock_guard lock(mu_);
      cancel = accountCancel_;
    }
    if (cancel) (*cancel)();
    return {};
  }
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<guiProductSession> product;
  std::shared_ptr<customerAccount> account;
  {
    std::lock_guard lock(mu_);
    if (opening_ || accountBusy_ || customerClosed_ || Ended(customerContext_))
      return ErrServiceUnavailable;
    auto [child, childCancel] = base::WithCancel(*customerContext_);
    ctx = child;
    cancel = childCancel;
    accountBusy_ = true;
    accountCancel_ = cancel;
    product = product_;
    account = customerAccount_;
    (void)customerWork_.Add(1);
  }
  if (product) product->parkAdmission();
  if (account) account->pending();
  std::lock_guard taskLock(taskMu_);
  std::jthread previous = std::exchange(
      task_, std::jthread([this, p = std::string(path), remember, t = std::string(token),
                           c = std::string(choice), ctx, cancel, account]() mutable {
        runAccountTask(std::move(p), remember, std::move(t), std::move(c), std::move(ctx),
                       std::move(cancel), std::move(account));
      }));
  // The previous task has cleared accountBusy already; it only returns now.
  return {};
}

base::Error companionGUI::closeRunning() {
  std::shared_ptr<commandbase::runningCompanion> running;
  std::shared_ptr<guiProductSession> product;
  std::shared_ptr<guiProductCurlSession> curl;
  std::shared_ptr<guiTemporarySession> temporary;
  {
    std::lock_guard lock(mu_);
    running = std::exchange(running_, nullptr);
    product = std::exchange(product_, nullptr);
    curl = std::exchange(curl_, nullptr);
    temporary = std::exchange(temporary_, nullptr);
    curlStarting_ = temporaryStarting_ = false;
    productExitPending_ = false;
  }
  std::vector<base::Error> errs;
  if (temporary) temporary->Close();
  if (curl) {
    if (base::Error err = curl->Close()) errs.push_back(err);
  }
  if (product) {
    if (base::Error err = product->Close()) errs.push_back(err);
  }
  if (running) {
    if (base::Error err = running->Close()) errs.push_back(err);
  }
  if (errs.empty()) return {};
  base::Error err = base::Join(std::move(errs));
  std::lock_guard lock(mu_);
  runningCloseErr_ = runningCloseErr_ ? base::Join({runningCloseErr_, err}) : err;
  return err;
}

void companionGUI::productSessionEnded(
    const std::shared_ptr<commandbase::runningCompanion>& running) {
  {
    std::lock_guard lock(mu_);
    if (running_ != running || !product_) return;
    product_.reset();
    productExitPending_ = true;
  }
  finishPendingProductExit();
}

std::string companionGUI::launcherPath() const {
  std::lock_guard lock(mu_);
  return launcher_;
}

customerAccountView companionGUI::accountView() const {
  std::shared_ptr<customerAccount> account;
  {
    std::lock_guard lock(mu_);
    account = customerAccount_;
  }
  return customerAccountViewOf(account.get());
}

customerStartupPreference companionGUI::startupPreference() const {
  std::lock_guard lock(mu_);
  return startupPreference_.value_or(customerStartupPreference{});
}

std::string companionGUI::startupError() const {
  std::lock_guard lock(mu_);
  return startupError_;
}

std::shared_ptr<commandbase::runningCompanion> companionGUI::runningCompanionShared() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace companiongui
