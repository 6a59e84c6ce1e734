// The page's pending Join and Login requests of the product GUI session: the
// prompt shown, the request's token and the one-slot queue its decision is
// offered to.
#pragma once

#include <string>

#include "base/sync.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/cspsessionhosts/login_host_types.h"

namespace companiongui {

// A pending confirmation's decision.
struct guiProductJoinDecision {
  std::string action;
  bool cooperative = false;
  bool receipt = false;
};
struct guiProductLoginDecision {
  bool allow = false;
  bool cooperative = false;
  bool receipt = false;
};
struct guiProductJoinRequest {
  cspsessionhosts::JoinConsentPrompt prompt;
  std::string token;
  base::OneSlot<guiProductJoinDecision> decision;
};
struct guiProductLoginRequest {
  cspsessionhosts::LoginConsentPrompt prompt;
  std::string token;
  base::OneSlot<guiProductLoginDecision> decision;
};

}  // namespace companiongui
