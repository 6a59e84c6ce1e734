#include "companion/accountnative/credential_account.h"

#include "base/bytes.h"
#include "base/hash.h"
#include "companion/accountnative/errors.h"

namespace accountnative {

base::Result<std::string> CredentialAccount(std::string_view accountKey) {
  if (accountKey.empty() || accountKey.size() > kMaxAccountKeySize) {
    return base::Fail(ErrAuthenticationRejected);
  }
  for (char c : accountKey) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return base::Fail(ErrAuthenticationRejected);
  }
  return base::ToHex(base::crypto::Sha256(base::AsBytes(accountKey)));
}

}  // namespace accountnative
