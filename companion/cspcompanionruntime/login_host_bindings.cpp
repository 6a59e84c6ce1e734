#include "companion/cspcompanionruntime/login_host_bindings.h"

namespace cspcompanionruntime {

namespace {

const base::Error ErrLocalLoginConsentUnavailable =
    base::Error::Fixed("local Login consent unavailable");

class loginHostBindings final : public LoginHostBindings {
 public:
  csploginruntime::LocalConsent consent(LoginApplicationHost&, LocalLoginConsent,
                                        std::function<base::WallTime()>,
                                        const base::Context&) override {
    return [](const csploginflow::OfferSummary&) {
      return std::make_pair(false, ErrLocalLoginConsentUnavailable);
    };
  }
  LoginHostHooks hooks(LoginApplicationHost&) override {
    LoginHostHooks h;
    h.LocalAccess = cspapplicationruntime::NoLocalAccess{};
    h.ActionPolicy = cspapplicationruntime::NoActionPolicy{};
    return h;
  }
};

}  // namespace

std::shared_ptr<LoginHostBindings> NewLoginHostBindings() {
  return std::make_shared<loginHostBindings>();
}

}  // namespace cspcompanionruntime
