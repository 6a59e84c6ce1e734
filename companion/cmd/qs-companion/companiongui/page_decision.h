// The page's pending decisions of the product GUI session: their tokens, the
// comparison of a token the page sends back, and the wait for the page's
// answer (page_confirmations.cpp, page_login_confirmation.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace companiongui {

// The media a page decision records with the local access selection.
inline constexpr std::string_view kPageDecisionMedia = "interactive";

// A fresh decision token: 32 bytes of the system source as unpadded
// base64url.
std::string newPageDecisionToken();
// Whether `a` and `b` are equal, comparing every byte of equal-sized tokens.
bool samePageDecisionToken(std::string_view a, std::string_view b);

// Waits for the decision until `first` or `second` ends; that context's error
// then.
template <class T>
base::Result<T> awaitPageDecision(const base::OneSlot<T>& slot, const base::Context& first,
                                  const base::Context& second) {
  base::CancelableContext both = base::WithCancel(second);
  base::ContextLink link = both.cancel.Link(first);
  base::Result<T> decision = slot.Take(both.ctx);
  link.Undo();
  both.cancel();
  if (decision) return decision;
  if (first.Done()) return base::Fail(first.Err());
  if (second.Done()) return base::Fail(second.Err());
  return decision;
}

}  // namespace companiongui
