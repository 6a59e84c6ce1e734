// The product GUI session's start in either mode: the checks of its parts,
// the connection lifecycle and, in customer mode, the admission limit, the
// exit action queue, the calibration owner and the graphical-only console.
#include "companion/cmd/qs-companion/commandbase/exit_action_queue.h"
#include "companion/cmd/qs-companion/commandbase/startup_progress.h"
#include "companion/cmd/qs-companion/companiongui/customer_admission_limit.h"
#include "companion/cmd/qs-companion/companiongui/product_gui_session.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cmd/qs-companion/productconsole/local_calibration.h"
#include "companion/cmd/qs-companion/productconsole/product_console.h"
#include "companion/cspcontinuous/limit.h"
#include "companion/e2ee/process_dispatcher.h"

namespace companiongui {

namespace {

class discardingWriter final : public e2ee::LocalTextWriter {
 public:
  void WriteText(std::string_view) override {}
};

}  // namespace

base::Result<std::shared_ptr<productGUISession>> productGUISession::start(
    guiProductSessionParts parts, std::string_view exitPolicy,
    std::shared_ptr<customerAccount> account, std::shared_ptr<e2ee::LocalTextWriter> output,
    std::function<void()> onClose, bool customer) {
  if (parts.manifest.empty() || parts.runRoot.empty() || !parts.verify ||
      !nativepackage::validProductSHA256(parts.digest) || (!customer && !parts.connection))
    return base::Fail(ErrGUIProductListenerUnavailable);
  if (auto verified = parts.verify(); !verified) return base::Fail(verified.error());
  auto lifecycle = commandbase::newConnectionLifecycle(exitPolicy);
  if (!lifecycle) return base::Fail(commandbase::ErrExitPolicyRejected);

  std::shared_ptr<productGUISession> s(new productGUISession());
  s->customer_ = customer;
  s->lifecycle_ = std::move(*lifecycle);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  s->onClose_ = std::move(onClose);
  s->status_ = std::string(kGUIPreparing);
  s->output_ = output ? std::move(output) : std::make_shared<discardingWriter>();
  s->inbox_ = newInbox();
  if (customer) {
    s->account_ = std::move(account);
    auto limit = parts.clock ? cspcontinuous::newLimit(parts.clock, kCustomerAdmissionLimit)
                             : cspcontinuous::NewLimit(kCustomerAdmissionLimit);
    if (!limit) {
      cancel();
      return base::Fail(limit.error());
    }
    s->admissionLimit_ = std::move(*limit);
    s->lifecycleActions_ = std::make_shared<commandbase::exitActionQueue>();
    s->lifecycleActions_->setWake([box = s->inbox_] { nudge(box); });
    auto calibration = parts.calibration ? parts.calibration()
                                         : productconsole::newLocalCalibrationOwner(
                                               parts.runRoot, parts.manifest, parts.digest);
    if (!calibration) {
      cancel();
      return base::Fail(calibration.error());
    }
    s->calibration_ = std::move(*calibration);
    productconsole::productConsoleConfig config;
    config.ctx = ctx;
    config.cancel = cancel;
    config.output = s->output_;
    config.lifecycle = s->lifecycle_;
    config.calibration = s->calibration_;
    config.graphicalOnly = true;
    s->console_ = productconsole::productConsole::New(std::move(config));
    s->console_->setTracker(
        commandbase::productStartupTracker(std::make_shared<commandbase::Tracker>()));
  }
  s->parts_ = std::move(parts);
  s->loop_ = std::thread([self = s.get()] { self->run(); });
  return s;
}

}  // namespace companiongui
