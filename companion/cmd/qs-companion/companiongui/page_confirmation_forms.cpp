// The page's Join and Login forms: each hands its answer to the product
// session's pending confirmation (page_confirmations.cpp).
#include <memory>
#include <mutex>
#include <string_view>

#include "companion/cmd/qs-companion/companiongui/companion_gui.h"

namespace companiongui {

namespace {

std::string_view trimmedAction(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

bool companionGUI::confirmProductJoin(const pageFormFields& form) {
  std::shared_ptr<guiProductSession> product;
  {
    std::lock_guard lock(mu_);
    product = product_;
  }
  return product && product->submitJoin(formValue(form, "decision_token"),
                                        trimmedAction(formValue(form, "decision")),
                                        formValue(form, "cooperative") == "yes",
                                        formValue(form, "connection_receipt") == "yes");
}

bool companionGUI::confirmProductLogin(const pageFormFields& form) {
  if (formValue(form, "decision") != "LOGIN") return false;
  std::shared_ptr<guiProductSession> product;
  {
    std::lock_guard lock(mu_);
    product = product_;
  }
  return product && product->submitLogin(formValue(form, "decision_token"),
                                         formValue(form, "cooperative") == "yes",
                                         formValue(form, "connection_receipt") == "yes");
}

}  // namespace companiongui
