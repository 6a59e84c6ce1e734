// A scripted account client for the product window's account panel: the
// account state, the context list and the display profile it answers, and a
// sign-in that either signs in at once or waits for its context to end
// (announcing that it waits), as the real client's sign-in waits for the
// browser callback. Selections and signed-out confirmations are real values of
// accountsignin, so the panel sees what it would see from the real client.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion/accountnative/errors.h"
#include "companion/cmd/qs-companion/companiongui/customer_account.h"

namespace testkit {

class FakeCustomerAccountClient final : public companiongui::customerAccountClient {
 public:
  // The account's subject and its contexts (private first).
  std::string subject = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::vector<accountsignin::ContextChoice> contexts;
  bool signedIn = false;
  std::optional<base::Error> contextsError;
  std::optional<base::Error> profileError;
  accountapi::DisplayProfile profile;
  // Login waits for its context to end instead of signing in.
  bool loginWaits = false;
  // What Logout and Close answer.
  base::Error logoutError;
  base::Error closeError;

  FakeCustomerAccountClient() {
    profile.Name = "Ada Example";
    contexts = {{"private", subject, "Private", true, 1},
                {"company", "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", "Company A", true, 3}};
  }

  // Blocks until a login waits for its context (loginWaits).
  void AwaitWaitingLogin() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }
  // The selection the panel made last (null before).
  std::shared_ptr<accountsignin::ContextSelection> Selected() {
    std::lock_guard lock(mu_);
    return selection_;
  }
  int logins() {
    std::lock_guard lock(mu_);
    return logins_;
  }
  // How often the account state was read (each refresh reads it once) and
  // how often the client was closed.
  int stateReads() {
    std::lock_guard lock(mu_);
    return stateReads_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

  base::Result<accountsignin::AccountViewState> CurrentAccountView(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++stateReads_;
    return signedIn ? accountsignin::AccountViewState::AccountViewSignedIn
                    : accountsignin::AccountViewState::AccountViewSignedOut;
  }
  base::Result<accountapi::CapturedSelection> CaptureConnectionSelection(
      const base::Context&) override {
    std::lock_guard lock(mu_);
    accountapi::CapturedSelection out;
    if (signedIn) {
      if (selection_ == nullptr) return base::Fail(accountnative::ErrContextChanged);
      out.selection = selection_;
    } else {
      out.signedOut = std::make_shared<accountsignin::SignedOutSelection>();
    }
    return out;
  }
  base::Result<companiongui::customerContextList> Contexts(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (contextsError) return base::Fail(*contextsError);
    ++listGeneration_;
    companiongui::customerContextList list;
    list.subject = subject;
    list.choices = contexts;
    list.source = std::make_shared<const int>(listGeneration_);
    return list;
  }
  base::Result<std::shared_ptr<accountsignin::ContextSelection>> SelectContext(
      const companiongui::customerContextList& list, std::string_view kind,
      std::string_view id) override {
    std::lock_guard lock(mu_);
    for (const auto& c : list.choices) {
      if (c.Kind == kind && c.ID == id) {
        selection_ = std::make_shared<accountsignin::ContextSelection>();
        selection_->choice = c;
        return selection_;
      }
    }
    return base::Fail(accountnative::ErrAuthenticationRejected);
  }
  base::Result<accountapi::DisplayProfile> DisplayProfileFor(
      const base::Context&,
      const std::shared_ptr<accountsignin::ContextSelection>& selection) override {
    std::lock_guard lock(mu_);
    if (profileError) return base::Fail(*profileError);
    accountapi::DisplayProfile p = profile;
    p.CompanyName = selection->choice.Kind == "company" ? selection->choice.Label : "";
    return p;
  }
  bool SelectionCurrent(
      const std::shared_ptr<accountsignin::ContextSelection>& selection) override {
    std::lock_guard lock(mu_);
    return selection == selection_;
  }
  base::Error Login(const base::Context& ctx, const accountsignin::BrowserOpener&, bool) override {
    {
      std::lock_guard lock(mu_);
      ++logins_;
      if (!loginWaits) {
        signedIn = true;
        return {};
      }
      waiting_ = true;
    }
    cv_.notify_all();
    ctx.WaitFor(std::chrono::hours(24));
    std::lock_guard lock(mu_);
    waiting_ = false;
    // The real client ends a cut-off sign-in so.
    return accountnative::ErrServiceUnavailable;
  }
  base::Error Logout() override {
    std::lock_guard lock(mu_);
    if (logoutError) return logoutError;
    signedIn = false;
    selection_.reset();
    return {};
  }
  base::Error RestoreIfUninitialized(const base::Context&) override {
    return accountnative::ErrNoCredentialsStored;
  }
  base::Error Reload() override { return accountnative::ErrNoCredentialsStored; }
  base::Error RestoreSaved(const base::Context&) override {
    return accountnative::ErrNoCredentialsStored;
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return closeError;
  }
  std::shared_ptr<accountsignin::Client> accountClient() override { return nullptr; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  int logins_ = 0;
  int stateReads_ = 0;
  int closes_ = 0;
  int listGeneration_ = 0;
  std::shared_ptr<accountsignin::ContextSelection> selection_;
};

}  // namespace testkit
