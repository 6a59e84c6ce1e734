// The persistent identity's state root below the package root.
#include <sys/stat.h>

#include <cerrno>

#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/path.h"

namespace companiongui {
namespace {

// lstat of `path`: 0 with the entry, or the errno.
int LookAt(const std::string& path, struct stat* st) {
  return ::lstat(path.c_str(), st) == 0 ? 0 : errno;
}

}  // namespace

base::Result<std::string> customerStateRoot(std::string_view packageRoot) {
  auto root = platform::AbsoluteClean(packageRoot);
  if (!root || *root == "/") return base::Fail(ErrCustomerProtectedStore);
  struct stat st{};
  if (LookAt(*root, &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(ErrCustomerProtectedStore);

  const std::string data = platform::JoinPath(*root, "data");
  const std::string state = platform::JoinPath(*root, kCustomerStateDirectory);
  if (int err = LookAt(data, &st); err == ENOENT) {
    auto made = ownerfile::CreateOrCheckDirectory(state);
    if (!made) return base::Fail(ErrCustomerProtectedStore);
    return *made;
  } else if (err != 0) {
    return base::Fail(ErrCustomerProtectedStore);
  }
  // A package that has its own "data" and also a state directory is
  // ambiguous: which vault is the identity is not guessed.
  if (LookAt(state, &st) != ENOENT) return base::Fail(ErrCustomerProtectedStore);
  for (const std::string& dir : {*root, data}) {
    if (auto checked = ownerfile::CreateOrCheckDirectory(dir); !checked) {
      return base::Fail(ErrCustomerProtectedStore);
    }
  }
  return *root;
}

}  // namespace companiongui
