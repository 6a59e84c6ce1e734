// The two local consents a run asks of the person at the companion: one for
// a controller's join and one for its login. Each is a callable over its
// prompt; the prompts themselves are in join_host_types.h and
// login_host_types.h, so a holder of a consent needs neither.
#pragma once

#include <functional>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"

namespace cspsessionhosts {

struct JoinConsentPrompt;   // join_host_types.h
struct LoginConsentPrompt;  // login_host_types.h

// (compared text, mechanism, allow, error).
using LocalJoinConsent = std::function<std::tuple<std::string, std::string, bool, base::Error>(
    const base::Context&, const JoinConsentPrompt&)>;

// The caller's prompt: (allow, error). The context ends when the Login does
// (its controller's connection ends, the host closes, or the Login's time
// runs out): the prompt should close then, and its answer is no longer used.
using LocalLoginConsent =
    std::function<std::tuple<bool, base::Error>(const base::Context&, const LoginConsentPrompt&)>;

}  // namespace cspsessionhosts
