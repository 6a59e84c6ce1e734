#include "companion/cmd/qs-companion/productconsole/product_console_access.h"

namespace productconsole {

namespace {

class bootstrapAccess final : public productRelayAccess {
 public:
  explicit bootstrapAccess(std::shared_ptr<productbootstrap::productBootstrap> b)
      : b_(std::move(b)) {}
  bool admissionCurrent() const override { return b_->admissionCurrent(); }
  std::string publicPasswordPath() const override { return b_->publicPasswordPath(); }
  std::string passwordPath() const override { return b_->material().passwordFile; }
  std::string computerID() const override { return b_->material().computerID; }
  std::string relayAddress() const override { return b_->material().relayAddress; }
  cspwormhole::Time expiresAt() const override { return b_->material().expiresAt; }
  productinvitation::productInvitationView invitationView() const override {
    return productinvitation::viewOf(b_->invitation());
  }
  std::pair<std::string, cspwormhole::Time> invitationCode() const override {
    const auto* invitation = b_->invitation();
    if (invitation == nullptr) return {"", cspwormhole::Time()};
    return invitation->currentCode();
  }

 private:
  const std::shared_ptr<productbootstrap::productBootstrap> b_;
};

}  // namespace

std::shared_ptr<productRelayAccess> bootstrapRelayAccess(
    std::shared_ptr<productbootstrap::productBootstrap> bootstrap) {
  if (!bootstrap) return nullptr;
  return std::make_shared<bootstrapAccess>(std::move(bootstrap));
}

}  // namespace productconsole
