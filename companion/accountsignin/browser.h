// Opening the authorization URL in the system browser (the Linux opener a
// sign-in's caller may hand in).
//
// The URL goes to xdg-open as one argument of posix_spawnp, never through a
// shell, and only when it begins with the issuer's exact authorization
// endpoint followed by "?" (so it can never read as an option, a file or
// another site). The call waits for the opener to exit; xdg-open returns once
// it has handed the URL to the browser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/accountsignin/errors.h"

namespace accountsignin {

// Errors: ErrAuthenticationRejected (nothing started) for a URL that does not
// begin with `authorizationEndpoint` + "?" or holds a control character, space
// or non-ASCII byte; ErrServiceUnavailable when the opener cannot be started
// or exits unsuccessfully. `program` is looked up on PATH.
base::Error openSystemBrowser(std::string_view authorizationEndpoint, std::string_view url,
                              const std::string& program = "xdg-open");

}  // namespace accountsignin
