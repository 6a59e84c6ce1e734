// Taking the lease: the directory, the lock file, the lock, waiting for and
// talking to a running owner, and publishing this owner's record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/random.h"
#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease_internal.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/folders.h"
#include "companion/internal/platform/lock.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace instancelease {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kRecordWait = std::chrono::seconds(2);
constexpr auto kOtherBuildWait = std::chrono::seconds(2);
constexpr auto kYieldWait = std::chrono::seconds(15);

// lstat of a path; nullopt with errno set when it fails.
std::optional<struct stat> LookAt(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

base::Error MakeParents(const std::string& clean) {
  std::string prefix;
  for (const std::string& element : platform::PathElements(clean)) {
    prefix += "/" + element;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return platform::LastSystemFailure("mkdir");
    }
  }
  return {};
}

base::Result<std::string> ensureCanonicalInstanceDirectory(std::string_view directory) {
  base::Result<std::string> clean = platform::AbsoluteClean(directory);
  if (!clean) return clean;
  std::optional<struct stat> st = LookAt(*clean);
  if (!st) {
    if (errno != ENOENT) return base::Fail(platform::LastSystemFailure("lstat"));
    if (base::Error err = MakeParents(*clean)) return base::Fail(err);
    st = LookAt(*clean);
    if (!st) return base::Fail(platform::LastSystemFailure("lstat"));
  }
  if (!S_ISDIR(st->st_mode)) return base::Fail(ErrInstanceDirectoryUnsafe);
  return ownerfile::EnsureDirectory(*clean);
}

base::Result<platform::Fd> openCanonicalInstanceFile(const std::string& path) {
  std::optional<struct stat> before = LookAt(path);
  if (before && !S_ISREG(before->st_mode)) return base::Fail(ErrInstanceLockUnsafe);
  base::Result<platform::Fd> fd = ownerfile::OpenReadWrite(path);
  if (!fd) return fd;
  base::Result<struct stat> handle = platform::StatDescriptor(fd->get());
  std::optional<struct stat> named = LookAt(path);
  if (!handle || !named || !S_ISREG(handle->st_mode) || !S_ISREG(named->st_mode) ||
      handle->st_dev != named->st_dev || handle->st_ino != named->st_ino) {
    return base::Fail(ErrInstanceLockChanged);
  }
  return fd;
}

base::Result<canonicalInstanceRecord> readCanonicalInstanceRecord(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::Fail(platform::LastSystemFailure("lseek"));
  std::string bytes(kInstanceRecordLimit + 1, '\0');
  base::Result<std::size_t> n = platform::ReadInto(
      fd, base::MutableByteView(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  if (!n) return base::Fail(ErrInstanceMetadataInvalid);
  bytes.resize(*n);
  return parseCanonicalInstanceRecord(bytes);
}

base::Error writeCanonicalInstanceRecord(int fd, const canonicalInstanceRecord& record) {
  base::Result<std::string> bytes = encodeCanonicalInstanceRecord(record);
  if (!bytes) return bytes.error();
  if (::ftruncate(fd, 0) != 0) return platform::LastSystemFailure("ftruncate");
  if (::lseek(fd, 0, SEEK_SET) != 0) return platform::LastSystemFailure("lseek");
  if (base::Error err = platform::WriteAllTo(fd, base::AsBytes(*bytes))) return err;
  return platform::SyncDescriptor(fd);
}

// Polls every 20 ms until `step` answers, or `limit` has passed (nullopt).
template <typename F>
auto PollFor(Clock::duration limit, F step) -> decltype(step()) {
  const Clock::time_point end = Clock::now() + limit;
  for (;;) {
    if (auto answer = step()) return answer;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

base::Error otherArtifactError(std::string_view active, std::string_view requested) {
  return base::Error::Hiding("another Companion artifact is already running (active " +
                                 std::string(active.substr(0, 12)) + ", requested " +
                                 std::string(requested.substr(0, 12)) + ")",
                             ErrOtherArtifactRunning);
}

// What waiting for a running owner ends in.
struct Outcome {
  bool owner = false;  // the lock is now ours
  std::optional<canonicalInstanceRecord> record;
  base::Error err;
};

// Step 5 of acquiring, the lock held by someone else.
Outcome awaitRunningOwner(int fd, std::string_view artifactSet, bool mobileStart) {
  using Found = std::optional<canonicalInstanceRecord>;
  // A holder that leaves before its record is valid (one that was still
  // starting, or is closing) frees the lock: taken meanwhile, it makes this
  // start the owner instead of failing for want of a record.
  base::Error lockErr;
  bool freed = false;
  Found record;
  std::optional<bool> done = PollFor(kRecordWait, [&]() -> std::optional<bool> {
    base::Result<canonicalInstanceRecord> r = readCanonicalInstanceRecord(fd);
    if (r) {
      record = *r;
      return true;
    }
    base::Result<bool> locked =
        platform::TryLockByte(fd, kInstanceLockOffset, platform::LockMode::kExclusive);
    if (!locked) {
      lockErr = locked.error();
      return true;
    }
    if (*locked) {
      freed = true;
      return true;
    }
    return std::nullopt;
  });
  (void)done;
  if (lockErr) return {false, std::nullopt, lockErr};
  if (freed) return {true, std::nullopt, {}};
  if (!record) return {false, std::nullopt, ErrInstanceMetadataUnavailable};

  if (record->artifactSet != artifactSet) {
    // Another build: give it up to 2 s to leave.
    bool owner = false;
    std::optional<bool> stop = PollFor(kOtherBuildWait, [&]() -> std::optional<bool> {
      base::Result<bool> locked =
          platform::TryLockByte(fd, kInstanceLockOffset, platform::LockMode::kExclusive);
      if (!locked) {
        lockErr = locked.error();
        return true;
      }
      if (*locked) {
        owner = true;
        return true;
      }
      base::Result<canonicalInstanceRecord> now = readCanonicalInstanceRecord(fd);
      if (now && now->token != record->token) {
        record = *now;
        return true;
      }
      return std::nullopt;
    });
    (void)stop;
    if (lockErr) return {false, std::nullopt, lockErr};
    if (owner) return {true, std::nullopt, {}};
  }

  if (mobileStart) {
    auto [yielded, err] = requestCanonicalParkedYield(*record);
    (void)err;
    if (yielded) {
      std::optional<bool> taken = PollFor(kYieldWait, [&]() -> std::optional<bool> {
        base::Result<bool> locked =
            platform::TryLockByte(fd, kInstanceLockOffset, platform::LockMode::kExclusive);
        if (!locked) {
          lockErr = locked.error();
          return true;
        }
        return *locked ? std::optional<bool>(true) : std::nullopt;
      });
      if (lockErr) return {false, std::nullopt, lockErr};
      if (!taken) return {false, std::nullopt, ErrParkedNotReleased};
      base::Result<canonicalInstanceRecord> now = readCanonicalInstanceRecord(fd);
      if (now && now->token != record->token) {
        (void)platform::UnlockByte(fd, kInstanceLockOffset);
        return {false, std::nullopt, ErrOwnershipChanged};
      }
      return {true, std::nullopt, {}};
    }
    return {false, std::nullopt, ErrMobileStartNeedsParked};
  }
  return {false, record, {}};
}

}  // namespace

base::Error invalidateCanonicalInstanceRecord(int fd) {
  if (::ftruncate(fd, 0) != 0) return platform::LastSystemFailure("ftruncate");
  if (::lseek(fd, 0, SEEK_SET) != 0) return platform::LastSystemFailure("lseek");
  return platform::SyncDescriptor(fd);
}

base::Result<std::string> canonicalInstanceDirectory() {
  base::Result<std::string> cache = platform::CacheHome();
  if (!cache) return cache;
  return platform::JoinPath(platform::JoinPath(*cache, "QuorvelStack"), "companion");
}

base::Result<AcquiredInstance> acquireCanonicalInstanceAtWithMobileStart(
    std::string_view directory, std::string_view artifactSet, ReopenHook reopen, bool mobileStart) {
  if (!validCanonicalArtifactSet(artifactSet)) return base::Fail(ErrArtifactIdentityUnavailable);
  base::Result<std::string> dir = ensureCanonicalInstanceDirectory(directory);
  if (!dir) return base::Fail(dir.error());
  base::Result<platform::Fd> file =
      openCanonicalInstanceFile(platform::JoinPath(*dir, kInstanceLockName));
  if (!file) return base::Fail(file.error());
  const int fd = file->get();

  base::Result<bool> locked =
      platform::TryLockByte(fd, kInstanceLockOffset, platform::LockMode::kExclusive);
  if (!locked) return base::Fail(locked.error());
  if (!*locked) {
    Outcome outcome = awaitRunningOwner(fd, artifactSet, mobileStart);
    if (outcome.err) return base::Fail(outcome.err);
    if (!outcome.owner) {
      const canonicalInstanceRecord& record = *outcome.record;
      if (record.artifactSet != artifactSet) {
        return base::Fail(otherArtifactError(record.artifactSet, artifactSet));
      }
      if (signalCanonicalInstance(record)) return base::Fail(ErrReopenFailed);
      return AcquiredInstance{nullptr, true};
    }
  }

  // This process is the owner from here on; a failure releases the lock.
  auto release = [&](base::Error err) {
    (void)platform::UnlockByte(fd, kInstanceLockOffset);
    return base::Fail(std::move(err));
  };
  if (base::Error err = invalidateCanonicalInstanceRecord(fd)) return release(err);
  base::Result<std::unique_ptr<cspcarrier::TCPListener>> listener =
      cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
  if (!listener) return release(listener.error());

  auto state = std::make_shared<LeaseState>();
  state->token = base::ToHex(base::SystemRandom().Draw(32));
  state->endpoint = (*listener)->Addr().ToString();
  canonicalInstanceRecord record{std::string(kInstanceRecordFormat), std::string(artifactSet),
                                 state->token, state->endpoint,
                                 static_cast<std::int64_t>(::getpid())};
  if (base::Error err = writeCanonicalInstanceRecord(fd, record)) {
    (*listener)->Close();
    return release(err);
  }
  state->file = std::move(*file);
  state->listener = std::move(*listener);
  state->reopen = std::move(reopen);
  return AcquiredInstance{LeaseBuilder::Start(std::move(state)), false};
}

base::Result<AcquiredInstance> acquireCanonicalInstanceWithMobileStart(ReopenHook reopen,
                                                                       bool mobileStart) {
  base::Result<std::string> directory = canonicalInstanceDirectory();
  if (!directory) return base::Fail(directory.error());
  return acquireCanonicalInstanceAtWithMobileStart(
      *directory, commandbase::buildIdentity().artifactSet, std::move(reopen), mobileStart);
}

base::Result<AcquiredInstance> acquireCanonicalInstance(ReopenHook reopen) {
  return acquireCanonicalInstanceWithMobileStart(std::move(reopen), false);
}

}  // namespace instancelease
