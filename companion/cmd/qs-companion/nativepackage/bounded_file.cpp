// Bounded reads and stable hashes of single files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/hash.h"
#include "companion/cmd/qs-companion/nativepackage/bounded_file_internal.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace nativepackage {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

base::Result<platform::Fd> openNoFollow(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Fail(platform::LastSystemFailure("open"));
  return platform::Fd(fd);
}

base::Result<struct stat> statFd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(platform::LastSystemFailure("fstat"));
  return st;
}

}  // namespace

base::Result<base::SecretBytes> readBoundedProductFile(std::string_view path, std::size_t limit) {
  const std::string p(path);
  base::Result<platform::Fd> fd = openNoFollow(AT_FDCWD, p.c_str());
  if (!fd) return base::Fail(fd.error());
  base::Result<struct stat> st = statFd(fd->get());
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode) || st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) > limit) {
    return base::Fail(ErrBoundedRegularFile);
  }
  // One byte more than the size shows a file that grew.
  base::SecretBytes buffer(static_cast<std::size_t>(st->st_size) + 1);
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd->get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(ErrBoundedRead);  // buffer wiped on the way out
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != static_cast<std::size_t>(st->st_size)) return base::Fail(ErrBoundedRead);
  base::SecretBytes out(buffer.view().first(got));
  return out;
}

bool digestMatchesHex(const base::crypto::Digest32& digest, std::string_view hex) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (hex.size() != 2 * digest.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    diff |= static_cast<unsigned char>(hex[2 * i] ^ kHex[digest[i] >> 4]);
    diff |= static_cast<unsigned char>(hex[2 * i + 1] ^ kHex[digest[i] & 0xF]);
  }
  return diff == 0;
}

base::Result<RawFileHash> hashBoundedAt(int dirFd, const char* name, std::uint64_t limit,
                                        std::optional<std::int64_t> expectedSize) {
  base::Result<platform::Fd> fd = openNoFollow(dirFd, name);
  if (!fd && expectedSize) {
    const int code = platform::ErrnoOf(fd.error());
    if (code == ELOOP) return base::Fail(ErrEntryMetadata);
    if (code == ENOENT) return base::Fail(ErrEntryUnavailable);
  }
  if (!fd) return base::Fail(fd.error());
  base::Result<struct stat> first = statFd(fd->get());
  if (!first && expectedSize) return base::Fail(ErrEntryUnavailable);
  if (!first) return base::Fail(first.error());
  if (expectedSize && (!S_ISREG(first->st_mode) || first->st_size != *expectedSize)) {
    return base::Fail(ErrEntryMetadata);
  }
  if (!S_ISREG(first->st_mode) || first->st_size < 0 ||
      static_cast<std::uint64_t>(first->st_size) > limit) {
    return base::Fail(ErrBoundedRegularFile);
  }
  thread_local std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kChunk]);
  base::crypto::Sha256Hasher hasher;
  std::uint64_t hashed = 0;
  bool readFailed = false;
  // At most limit + 1 bytes: a file that grew is seen, never read without end.
  while (hashed <= limit) {
    const std::uint64_t want = std::min<std::uint64_t>(kChunk, limit + 1 - hashed);
    const ssize_t n = ::read(fd->get(), chunk.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readFailed = true;
      break;
    }
    if (n == 0) break;
    hasher.Update(base::ByteView(chunk.get(), static_cast<std::size_t>(n)));
    hashed += static_cast<std::uint64_t>(n);
  }
  base::Result<struct stat> second = statFd(fd->get());
  const std::uint64_t firstSize = static_cast<std::uint64_t>(first->st_size);
  if (readFailed || !second || hashed != firstSize || second->st_size != first->st_size ||
      hashed > limit) {
    return base::Fail(ErrStableHash);
  }
  return RawFileHash{hasher.Final(), hashed};
}

base::Result<FileHash> hashBoundedProductFile(std::string_view path, std::uint64_t limit) {
  const std::string p(path);
  base::Result<RawFileHash> hash = hashBoundedAt(AT_FDCWD, p.c_str(), limit);
  if (!hash) return base::Fail(hash.error());
  return FileHash{base::ToHex(hash->digest), hash->bytes};
}

base::Result<std::string> resolvedProductRegularFile(std::string_view path) {
  base::Result<std::string> absolute = platform::AbsoluteClean(path);
  if (!absolute) return base::Fail(absolute.error());
  struct stat st{};
  if (::lstat(absolute->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(ErrRealRegularFile);
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(absolute->c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return base::Fail(ErrRealRegularFile);
  if (::lstat(resolved.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(ErrRealRegularFile);
  }
  return std::string(resolved.get());
}

}  // namespace nativepackage
