// Internal to the package: the store directory opened for one operation, and
// the record operations over it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/accountnative/protected_store.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/sealing.h"

namespace accountnative::internal {

// ErrStoreUnavailable showing only its own text, with `cause` kept in the chain
// for diagnostics (base::As, Cause()).
base::Error Unavailable(const base::Error& cause);

// The store directory, opened and checked for one operation. Steps after the
// open work relative to `fd`, so renaming a directory on the path changes
// nothing for them.
class RecordDirectory {
 public:
  // Opens the store directory inside `dataFolder` (empty: the user's data
  // folder). With `create`, missing folders and the store directory are made.
  // Errors: ErrRecordAbsent (no create, and the store directory or a folder on
  // its path does not exist); ErrStoreUnavailable.
  static base::Result<RecordDirectory> Open(const std::string& dataFolder, bool create);

  // The sealed blob of the record `name` (validated by the caller).
  // Errors: ErrRecordAbsent, ErrRecordCorrupt, ErrStoreUnavailable.
  base::Result<base::SecretBytes> ReadRecord(std::string_view name) const;

  // The store's lock file, created owner-only when missing.
  base::Result<platform::Fd> OpenLockFile() const;

  const std::string& path() const { return path_; }
  uid_t user() const { return user_; }
  int fd() const { return fd_.get(); }

 private:
  RecordDirectory(std::string path, uid_t user, platform::Fd fd)
      : path_(std::move(path)), user_(user), fd_(std::move(fd)) {}

  std::string path_;
  uid_t user_;
  platform::Fd fd_;
};

// Byte offsets in the lock file.
inline constexpr off_t kPublicationLockByte = 0;
inline constexpr off_t kKeyCreationLockByte = 1;

class ProtectedRecords : public ProtectedRecordIO {
 public:
  ProtectedRecords(std::string dataFolder, std::unique_ptr<platform::WrappingKeyStore> keys,
                   base::Random& random)
      : dataFolder_(std::move(dataFolder)), keys_(std::move(keys)), random_(random) {}

  base::Error DeleteAccount(std::string_view name) override;
  base::Result<base::SecretBytes> Protect(const base::Context& ctx, std::string_view name,
                                          base::ByteView plaintext) override;
  base::Result<bool> Publish(std::string_view name, base::ByteView sealed, bool replace) override;
  base::Result<base::SecretBytes> Read(std::string_view name) override;
  base::Result<base::SecretBytes> Unprotect(const base::Context& ctx, std::string_view name,
                                            base::ByteView sealed) override;

 private:
  // The wrapping key; with `create`, made under the key creation lock when the
  // key store has none.
  base::Result<base::SecretBytes> WrappingKey(const base::Context& ctx, bool create);

  const std::string dataFolder_;
  const std::unique_ptr<platform::WrappingKeyStore> keys_;
  base::Random& random_;
};

}  // namespace accountnative::internal
