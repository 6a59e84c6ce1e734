// The record name of an account's credentials.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace accountnative {

inline constexpr std::size_t kMaxAccountKeySize = 1024;

// The 64 lower-case hexadecimal digits of SHA-256 over the account key's bytes.
// The key must be 1 to 1024 bytes, each from 0x21 to 0x7E (printable ASCII
// without space). Errors: ErrAuthenticationRejected.
base::Result<std::string> CredentialAccount(std::string_view accountKey);

}  // namespace accountnative
