// The random tokens of the page and the account panel.
#pragma once

#include <cstddef>
#include <string>

namespace base {
class Random;
}  // namespace base

namespace companiongui {

// `count` bytes of `random` as unpadded base64url (the page's tokens, the
// account panel's choice token).
std::string randomToken(base::Random& random, std::size_t count);

}  // namespace companiongui
