// The identifier alphabet the application protocol shares (ASCII letters,
// digits, ".", "_", ":" and "-") and the helpers its rules are made of.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace cspapplication {

// True when `text` is `minimum` to `maximum` characters, all of the alphabet.
bool validIdentifier(std::string_view text, std::size_t minimum, std::size_t maximum);

// The idempotency key rule: empty, or 16 to 128 characters of the alphabet.
bool validIdempotencyKey(std::string_view key);

// An error that shows only `fixed`'s text and matches both `fixed` and `cause`.
base::Error Rejected(const base::Error& fixed, const base::Error& cause);

}  // namespace cspapplication
