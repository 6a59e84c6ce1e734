#include "companion/cspbulk/receive_store.h"

#include <fcntl.h>

#include <algorithm>

#include "base/ct.h"
#include "companion/cspbulk/directory_clear.h"
#include "companion/internal/ownerfile/ownerfile.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/lock.h"

namespace cspbulk {
namespace {

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kCompleteSuffix = ".complete";

bool SameDigest(base::ByteView a, const Digest& b) {
  return base::crypto::ConstantTimeEqual(a, base::ByteView(b));
}

}  // namespace

std::string TransferFileStem(std::string_view transferID) {
  base::crypto::Digest32 d = base::crypto::Sha256(base::AsBytes(transferID));
  return base::ToHex(d);
}

base::Result<std::shared_ptr<ReceiveStore>> NewReceiveStore(std::string_view root,
                                                            std::uint64_t maximum, int maxActive,
                                                            platform::FileSystem& files) {
  if (maximum < 1 || maximum > MaxTransferSize || maxActive < 1 || maxActive > 64)
    return base::Fail(ErrBoundedReceiveStore);
  base::Result<std::string> clean = ownerfile::EnsureDirectory(root);
  if (!clean) return base::Fail(ErrReceiveRootUnavailable);
  // Later steps work relative to this descriptor, not to the path.
  base::Result<platform::Fd> dir = platform::OpenAncestorDirectory(*clean);
  if (!dir) return base::Fail(ErrReceiveRootUnavailable);
  // Every store on the directory holds a shared lock for its life. Whoever
  // gets it exclusively is alone, so what lies there was left by a run that
  // died before its Close, and goes: a retry of the same transfer must not
  // meet its own partial file. Beside a live store nothing is touched.
  base::Result<bool> alone = platform::TryLockWhole(dir->get(), platform::LockMode::kExclusive);
  if (!alone) return base::Fail(ErrReceiveRootUnavailable);
  if (*alone) ClearDirectoryContent(files, dir->get());
  if (platform::LockWholeWait(dir->get(), platform::LockMode::kShared))
    return base::Fail(ErrReceiveRootUnavailable);
  return std::shared_ptr<ReceiveStore>(
      new ReceiveStore(*clean, std::move(*dir), maximum, maxActive, files));
}

ReceiveStore::ReceiveStore(std::string root, platform::Fd rootFd, std::uint64_t maximum,
                           int maxActive, platform::FileSystem& files)
    : root_(std::move(root)),
      rootFd_(std::move(rootFd)),
      maximum_(maximum),
      maxActive_(maxActive),
      files_(files) {}

ReceiveStore::~ReceiveStore() { Close(); }

base::Error ReceiveStore::Expect(const Manifest& manifest) {
  if (manifest.Validate(maximum_)) return ErrReceiveManifest;
  std::lock_guard lock(mu_);
  if (transfers_.contains(manifest.TransferID)) return ErrTransferExists;
  int active = 0;
  for (const auto& [id, t] : transfers_)
    if (t.state == StatePrepared || t.state == StateActive) ++active;
  if (active >= maxActive_) return ErrReceiveCapacity;
  receiveTransfer t;
  t.manifest = manifest;
  t.state = std::string(StatePrepared);
  const std::string stem = TransferFileStem(manifest.TransferID);
  t.partial = stem + std::string(kPartialSuffix);
  t.complete = stem + std::string(kCompleteSuffix);
  transfers_.emplace(manifest.TransferID, std::move(t));
  return {};
}

base::Result<std::optional<Message>> ReceiveStore::Receive(const base::Context& ctx,
                                                           const Message& m) {
  if (ctx.Done() || Validate(m)) return base::Fail(ErrReceiveRecord);
  std::lock_guard lock(mu_);
  auto found = transfers_.find(m.TransferID);
  if (found == transfers_.end() || found->second.manifest.Direction != m.Direction)
    return base::Fail(ErrReceiveAuthority);
  receiveTransfer& t = found->second;
  switch (m.Kind) {
    case KindOpen:
      if (base::Error err = open(t, m)) return base::Fail(err);
      return std::optional<Message>();
    case KindChunk:
      if (base::Error err = chunk(t, m)) return base::Fail(err);
      return std::optional<Message>();
    case KindFinish: {
      base::Result<Message> ack = finish(t, m);
      if (!ack) return base::Fail(ack.error());
      return std::optional<Message>(std::move(*ack));
    }
    case KindCancel:
      cancelLocked(t, StateCancelled, m.CancelCode);
      return std::optional<Message>();
    default:
      return base::Fail(ErrReceiveRole);
  }
}

base::Error ReceiveStore::open(receiveTransfer& t, const Message& m) {
  if (t.state != StatePrepared || m.TotalSize != t.manifest.TotalSize ||
      !SameDigest(m.SHA256, t.manifest.SHA256))
    return ErrOpenMismatch;
  base::Result<platform::Fd> file =
      files_.OpenFileAt(rootFd_.get(), t.partial, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) {
    cancelLocked(t, StateFailed, CancelIOFailed);
    return ErrPartialCreate;
  }
  t.file = std::move(*file);
  t.hash = std::make_unique<HashPipeline>();
  t.state = std::string(StateActive);
  return {};
}

base::Error ReceiveStore::chunk(receiveTransfer& t, const Message& m) {
  // Validate keeps the chunk's end below 2^40, so the sum cannot overflow.
  if (t.state != StateActive || !t.file.valid() || !t.hash || m.Offset != t.bytes ||
      m.Offset + m.Data.size() > t.manifest.TotalSize)
    return ErrChunkSequence;
  if (files_.WriteAll(t.file.get(), m.Data)) {
    cancelLocked(t, StateFailed, CancelIOFailed);
    return ErrPartialWrite;
  }
  t.hash->Update(m.Data);
  t.bytes += m.Data.size();
  return {};
}

base::Result<Message> ReceiveStore::finish(receiveTransfer& t, const Message& m) {
  if (t.state != StateActive || !t.file.valid() || !t.hash || m.TotalSize != t.manifest.TotalSize ||
      m.TotalSize != t.bytes || !SameDigest(m.SHA256, t.manifest.SHA256)) {
    cancelLocked(t, StateFailed, CancelIntegrityFailed);
    return base::Fail(ErrFinishMismatch);
  }
  base::crypto::Digest32 computed = t.hash->Final();
  t.hash.reset();
  const bool match = SameDigest(computed, t.manifest.SHA256);
  base::Wipe(base::MutableByteView(computed));
  if (!match) {
    cancelLocked(t, StateFailed, CancelIntegrityFailed);
    return base::Fail(ErrDigestMismatch);
  }
  auto ioFailure = [&](const base::Error& err) {
    cancelLocked(t, StateFailed, CancelIOFailed);
    return base::Fail(err);
  };
  if (files_.Sync(t.file.get())) return ioFailure(ErrPartialSync);
  if (files_.Close(t.file)) return ioFailure(ErrPartialClose);
  if (files_.RenameAt(rootFd_.get(), t.partial, t.complete, platform::RenameMode::kReplace))
    return ioFailure(ErrPublish);
  // A rename is durable only once its directory is flushed; the
  // acknowledgement must not promise a file a power loss could take back.
  if (files_.Sync(rootFd_.get())) return ioFailure(ErrPublish);
  t.state = std::string(StateVerified);
  Message ack;
  ack.Kind = KindAck;
  ack.TransferID = t.manifest.TransferID;
  ack.Direction = t.manifest.Direction;
  ack.TotalSize = t.manifest.TotalSize;
  ack.SHA256.assign(t.manifest.SHA256.begin(), t.manifest.SHA256.end());
  return ack;
}

void ReceiveStore::cancelLocked(receiveTransfer& t, std::string_view state, std::string_view code) {
  t.hash.reset();
  if (t.file.valid()) (void)files_.Close(t.file);
  (void)files_.UnlinkAt(rootFd_.get(), t.partial);
  (void)files_.UnlinkAt(rootFd_.get(), t.complete);
  t.state = std::string(state);
  t.errCode = std::string(code);
}

Progress ReceiveStore::statusLocked(const receiveTransfer& t) const {
  Progress p = ProgressOf(t.manifest, t.state, t.bytes);
  p.ErrorCode = t.errCode;
  if (t.state == StateVerified) p.Path = root_ + "/" + t.complete;
  return p;
}

base::Result<Progress> ReceiveStore::Status(std::string_view transferID) const {
  std::lock_guard lock(mu_);
  auto found = transfers_.find(transferID);
  if (found == transfers_.end()) return base::Fail(ErrTransferUnavailable);
  return statusLocked(found->second);
}

base::Result<std::string> ReceiveStore::VerifiedPath(std::string_view transferID) const {
  std::lock_guard lock(mu_);
  auto found = transfers_.find(transferID);
  if (found == transfers_.end()) return base::Fail(ErrVerifiedFileUnavailable);
  const receiveTransfer& t = found->second;
  Progress p = statusLocked(t);
  if (p.State != StateVerified || p.Path.empty()) return base::Fail(ErrVerifiedFileUnavailable);
  base::Result<struct stat> st = files_.StatEntryAt(rootFd_.get(), t.complete);
  if (!st || !S_ISREG(st->st_mode) || st->st_size < 0 ||
      static_cast<std::uint64_t>(st->st_size) != t.manifest.TotalSize)
    return base::Fail(ErrVerifiedFileIdentity);
  return p.Path;
}

base::Error ReceiveStore::Cancel(std::string_view transferID, std::string_view code) {
  if (!ValidCancelCode(code)) return ErrCancelCode;
  std::lock_guard lock(mu_);
  auto found = transfers_.find(transferID);
  if (found == transfers_.end()) return ErrTransferUnavailable;
  cancelLocked(found->second, StateCancelled, code);
  return {};
}

base::Error ReceiveStore::Release(std::string_view transferID) {
  std::lock_guard lock(mu_);
  auto found = transfers_.find(transferID);
  if (found == transfers_.end()) return ErrTransferUnavailable;
  cancelLocked(found->second, StateCancelled, CancelCallerCancelled);
  transfers_.erase(found);
  return {};
}

base::Error ReceiveStore::Close() {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : transfers_) cancelLocked(t, StateCancelled, CancelSessionClosed);
  transfers_.clear();
  return {};
}

}  // namespace cspbulk
