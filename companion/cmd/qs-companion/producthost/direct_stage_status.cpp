#include "companion/cmd/qs-companion/producthost/direct_stage_status.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <span>

#include "base/context.h"
#include "companion/cmd/qs-companion/producthost/product_connection_failure.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspwire/json_writer.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/file_security.h"

namespace producthost {
namespace {

constexpr std::string_view kFailedStages[] = {"server",
                                              "service",
                                              "customer",
                                              "direct_run",
                                              "relay_open",
                                              "native_bind",
                                              "native_roots",
                                              "receipt_ready",
                                              "route_publish",
                                              "ticket_execute",
                                              "ticket_prepare",
                                              "post_join_ticket",
                                              "post_join_waiting",
                                              "enrollment_exchange",
                                              "join_authentication",
                                              "join_classification",
                                              "post_join_registration"};
constexpr std::string_view kUnavailableStages[] = {
    "run_config",     "prepare_copy",    "registry_time",      "receipt_setup",
    "relay_carriers", "local_bootstrap", "prepare_connection", "bootstrap_admission"};

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kRefreshAfter = 60 * kSecond;
constexpr std::int64_t kLifetimeSeconds = 120;
constexpr std::size_t kMaxStatusFile = 1024;

bool contains(std::span<const std::string_view> list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

std::int64_t systemWallNanos() {
  std::timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

std::int64_t floorSeconds(std::int64_t ns) {
  std::int64_t s = ns / kSecond;
  if (ns % kSecond < 0) --s;
  return s;
}

// The directory part of `path` when its file name is the access file's.
std::optional<std::string> accessDirectory(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name != kDirectAccessFileName) return std::nullopt;
  if (slash == std::string_view::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

// The directory opened after an lstat shows a real directory, checked
// owner-only on the descriptor, which must be the object lstat saw.
std::optional<platform::Fd> openOwnerDirectory(const std::string& dir) {
  struct stat before{};
  if (lstat(dir.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return std::nullopt;
  platform::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat opened{};
  if (fstat(fd.get(), &opened) != 0 || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino)
    return std::nullopt;
  auto verdict = platform::CheckOwnerOnly(fd.get(), platform::ObjectKind::kDirectory, geteuid());
  if (!verdict || *verdict != platform::OwnerVerdict::kOwnerOnly) return std::nullopt;
  return fd;
}

std::string encode(std::string_view stage, std::string_view category, std::int64_t expiresAt) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("format");
  w.String(kDirectStatusFormat);
  w.Key("stage");
  w.String(stage);
  w.Key("category");
  w.String(category);
  w.Key("expires_at");
  w.Int(expiresAt);
  w.EndObject();
  return out;
}

// A private staging directory beside the target, removed with whatever it
// holds when this goes out of scope.
class stagingDirectory {
 public:
  explicit stagingDirectory(const std::string& parent) {
    auto made = ownerfile::MkdirTemp(parent, "direct-status-");
    if (made) path_ = *made;
  }
  ~stagingDirectory() {
    if (path_.empty()) return;
    unlink(file().c_str());
    rmdir(path_.c_str());
  }
  bool ok() const { return !path_.empty(); }
  std::string file() const { return path_ + "/" + std::string(kDirectStatusFileName); }

 private:
  std::string path_;
};

bool identityOf(int dirFd, const char* name, struct stat& st) {
  return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool directStatusPairAllowed(std::string_view stage, std::string_view category) {
  if (category == "failed") return contains(kFailedStages, stage);
  if (category == "unavailable") return contains(kUnavailableStages, stage);
  if (category == "ready") return stage == "local_guide";
  return false;
}

directStageStatus::directStageStatus() : directStageStatus(systemWallNanos) {}

directStageStatus::directStageStatus(WallNanos wall) : wall_(std::move(wall)) {}

void directStageStatus::record(std::string_view accessPath, std::string_view stage,
                               std::string_view category) {
  std::lock_guard lock(mu_);
  if (closed_ || !directStatusPairAllowed(stage, category)) return;
  recordLocked(accessPath, stage, category);
}

void directStageStatus::recordLocked(std::string_view accessPath, std::string_view stage,
                                     std::string_view category) {
  auto dir = accessDirectory(accessPath);
  if (!dir) return;
  auto dirFd = openOwnerDirectory(*dir);
  if (!dirFd) return;
  const std::string target = *dir + "/" + std::string(kDirectStatusFileName);
  const char* name = kDirectStatusFileName.data();

  struct stat existing{};
  bool present = false;
  if (identityOf(dirFd->get(), name, existing)) {
    Identity seen{static_cast<std::uint64_t>(existing.st_dev),
                  static_cast<std::uint64_t>(existing.st_ino)};
    if (!owned_ || seen != *owned_) return;  // someone else's file
    if (!ownerfile::Read(target, kMaxStatusFile)) return;
    present = true;
  } else if (errno != ENOENT) {
    return;
  }

  const std::int64_t now = wall_ ? wall_() : 0;
  if (now <= 0) return;
  if (owned_ && stage == lastStage_ && category == lastCategory_ && now >= lastWrite_ &&
      now - lastWrite_ < kRefreshAfter)
    return;

  const std::string body = encode(stage, category, floorSeconds(now) + kLifetimeSeconds);
  stagingDirectory staging(*dir);
  if (!staging.ok()) return;
  const std::string staged = staging.file();
  if (!ownerfile::WriteExclusive(staged, base::AsBytes(body))) return;
  // Held open while the file is ours: an inode number is only an identity
  // while something keeps the inode alive, else a file made after ours was
  // removed may get the same number.
  platform::Fd mineFd(open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat mine{};
  if (mineFd.get() < 0 || fstat(mineFd.get(), &mine) != 0) return;

  if (present) {
    if (renameat2(AT_FDCWD, staged.c_str(), dirFd->get(), name, RENAME_EXCHANGE) != 0) return;
    struct stat out{};
    Identity came{};
    if (stat(staged.c_str(), &out) == 0)
      came = {static_cast<std::uint64_t>(out.st_dev), static_cast<std::uint64_t>(out.st_ino)};
    if (came != *owned_) {
      // Not our file any more: put theirs back and stop.
      renameat2(AT_FDCWD, staged.c_str(), dirFd->get(), name, RENAME_EXCHANGE);
      return;
    }
  } else if (renameat2(AT_FDCWD, staged.c_str(), dirFd->get(), name, RENAME_NOREPLACE) != 0) {
    return;
  }
  fsync(dirFd->get());
  owned_ =
      Identity{static_cast<std::uint64_t>(mine.st_dev), static_cast<std::uint64_t>(mine.st_ino)};
  ownedFile_ = std::move(mineFd);
  lastStage_ = std::string(stage);
  lastCategory_ = std::string(category);
  lastWrite_ = now;
}

void directStageStatus::close(std::string_view accessPath) {
  std::lock_guard lock(mu_);
  closed_ = true;
  auto owned = std::exchange(owned_, std::nullopt);
  // Released when this returns, after the last comparison.
  platform::Fd ownedFile = std::move(ownedFile_);
  if (!owned) return;
  auto dir = accessDirectory(accessPath);
  if (!dir) return;
  auto dirFd = openOwnerDirectory(*dir);
  if (!dirFd) return;
  // Move the file aside first, so that only the file we check is removed.
  stagingDirectory staging(*dir);
  if (!staging.ok()) return;
  const char* name = kDirectStatusFileName.data();
  const std::string aside = staging.file();
  if (renameat2(dirFd->get(), name, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) return;
  struct stat st{};
  Identity moved{};
  if (stat(aside.c_str(), &st) == 0)
    moved = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (moved != *owned) {
    renameat2(AT_FDCWD, aside.c_str(), dirFd->get(), name, RENAME_NOREPLACE);
    return;
  }
  fsync(dirFd->get());
}

std::string directRunFailureStage(const base::Error& err) {
  if (!productInvitationFailureNeedsDiagnostic(err) || base::Is(err, base::ErrDeadlineExceeded))
    return "";
  if (auto* stage = base::As<cspcompanionrecords::ProductConnectionStageError>(err)) {
    if (stage->Stage != "direct_run" && contains(kFailedStages, stage->Stage)) return stage->Stage;
  }
  return "direct_run";
}

}  // namespace producthost
