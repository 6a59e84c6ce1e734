#include "filebridge/internal/filetransfer/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace filetransfer {
namespace {

base::Error Errno(int err) { return base::Error::New(std::strerror(err)); }

std::vector<std::string> SplitComponents(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : name) {
    if (c == '\\' || c == '/') {
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

timespec ToTimespec(const Time& t) {
  if (!t.Set) return timespec{0, UTIME_OMIT};
  return timespec{static_cast<time_t>(t.UnixSeconds()), static_cast<long>(t.Nanos)};
}

}  // namespace

MetadataTarget::MetadataTarget(MetadataTarget&& other) noexcept
    : parent_(other.parent_), target_(other.target_), name_(std::move(other.name_)) {
  other.parent_ = -1;
  other.target_ = -1;
}

MetadataTarget::~MetadataTarget() {
  if (target_ >= 0) ::close(target_);
  if (parent_ >= 0) ::close(parent_);
}

base::Result<MetadataTarget> openMetadataTarget(int root, std::string_view name) {
  if (!name.empty() && (name.front() == '/' || name.front() == '\\'))
    return base::Fail(ErrInvalidArgument);
  const std::vector<std::string> parts = SplitComponents(name);
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos)
      return base::Fail(ErrInvalidArgument);
  }
  int parent = ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return base::Fail(Errno(errno));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // O_NOFOLLOW with O_PATH opens a link itself, so fstat tells a link on
    // the path from a missing folder.
    int fd = ::openat(parent, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      ::close(parent);
      return base::Fail(Errno(err));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      ::close(parent);
      return base::Fail(Errno(err));
    }
    if (S_ISLNK(st.st_mode)) {
      ::close(fd);
      ::close(parent);
      return base::Fail(ErrMetadataJunction);
    }
    if (last) return MetadataTarget(parent, fd, parts[i]);
    ::close(parent);
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      return base::Fail(Errno(ENOTDIR));
    }
    parent = fd;
  }
  ::close(parent);
  return base::Fail(ErrInvalidArgument);
}

base::Error setFileTimes(int root, std::string_view name, const Time& accessed,
                         const Time& modified) {
  auto target = openMetadataTarget(root, name);
  if (!target) return target.error();
  const timespec times[2] = {ToTimespec(accessed), ToTimespec(modified)};
  if (::utimensat(target->parent(), target->name().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return Errno(errno);
  return {};
}

std::vector<std::string> nativeApplyMetadata(int root, std::string_view name,
                                             const Metadata& meta) {
  auto target = openMetadataTarget(root, name);
  if (!target) return {std::string(kWarnTarget) + target.error().Message()};
  struct stat st{};
  if (::fstat(target->target(), &st) != 0)
    return {std::string(kWarnReadAttributes) + std::strerror(errno)};
  if (!meta.ReadOnly || !S_ISREG(st.st_mode)) return {};
  const mode_t mode = st.st_mode & 07777 & ~mode_t(0222);
  if (mode == (st.st_mode & 07777)) return {};
  // The parent and the name were checked link-free just above.
  if (::fchmodat(target->parent(), target->name().c_str(), mode, 0) != 0)
    return {std::string(kWarnAttributes) + std::strerror(errno)};
  return {};
}

std::vector<std::string> applyMetadata(int root, std::string_view name, const Metadata& meta) {
  std::vector<std::string> warnings;
  const Time& accessed = meta.Accessed.Set ? meta.Accessed : meta.Modified;
  if (base::Error err = setFileTimes(root, name, accessed, meta.Modified))
    warnings.push_back(std::string(kWarnTimes) + err.Message());
  for (std::string& w : nativeApplyMetadata(root, name, meta)) warnings.push_back(std::move(w));
  return warnings;
}

std::vector<std::string> RestoreMetadata(int root, std::string_view name, const Metadata& meta) {
  return applyMetadata(root, name, meta);
}

}  // namespace filetransfer
