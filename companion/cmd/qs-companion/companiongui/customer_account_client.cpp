// The panel's account operations over the real account client.
#include "companion/accountapi/contexts.h"
#include "companion/accountnative/errors.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"

namespace companiongui {
namespace {

class realAccountClient final : public customerAccountClient {
 public:
  explicit realAccountClient(std::shared_ptr<accountsignin::Client> client)
      : client_(std::move(client)), requests_(client_) {}

  base::Result<accountsignin::AccountViewState> CurrentAccountView(
      const base::Context& ctx) override {
    return client_->CurrentAccountView(ctx);
  }
  base::Result<accountapi::CapturedSelection> CaptureConnectionSelection(
      const base::Context& ctx) override {
    return accountapi::CaptureConnectionSelection(client_, ctx);
  }
  base::Result<customerContextList> Contexts(const base::Context& ctx) override {
    auto list = accountapi::Contexts(client_, ctx, requests_);
    if (!list) return base::Fail(list.error());
    customerContextList out;
    out.subject = list->PrincipalID();
    out.choices = list->Choices();
    out.source = std::make_shared<const accountapi::ContextList>(std::move(*list));
    return out;
  }
  base::Result<std::shared_ptr<accountsignin::ContextSelection>> SelectContext(
      const customerContextList& list, std::string_view kind, std::string_view id) override {
    const auto* own = static_cast<const accountapi::ContextList*>(list.source.get());
    return accountapi::SelectContext(client_, own, kind, id);
  }
  base::Result<accountapi::DisplayProfile> DisplayProfileFor(
      const base::Context& ctx,
      const std::shared_ptr<accountsignin::ContextSelection>& selection) override {
    return accountapi::DisplayProfileFor(client_, ctx, selection, requests_);
  }
  bool SelectionCurrent(
      const std::shared_ptr<accountsignin::ContextSelection>& selection) override {
    return accountapi::SelectionCurrent(client_, selection);
  }
  base::Error Login(const base::Context& ctx, const accountsignin::BrowserOpener& open,
                    bool remember) override {
    return client_->LoginWithPersistence(ctx, open, remember);
  }
  base::Error Logout() override { return client_->Logout(); }
  base::Error RestoreIfUninitialized(const base::Context& ctx) override {
    return client_->RestoreIfUninitialized(ctx);
  }
  base::Error Reload() override { return client_->Restore(); }
  base::Error RestoreSaved(const base::Context& ctx) override { return client_->RestoreSaved(ctx); }
  base::Error Close() override { return client_->Close(); }
  std::shared_ptr<accountsignin::Client> accountClient() override { return client_; }

 private:
  std::shared_ptr<accountsignin::Client> client_;
  accountapi::clientRequests requests_;
};

}  // namespace

std::shared_ptr<customerAccountClient> customerAccountClientFor(
    std::shared_ptr<accountsignin::Client> client) {
  return std::make_shared<realAccountClient>(std::move(client));
}

}  // namespace companiongui
