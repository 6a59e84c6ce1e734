#include "companion/cspbulk/file_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspbulk/hash_pipeline.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"

namespace cspbulk {

PreparedFile::PreparedFile(cspbulk::Manifest manifest, platform::Fd file,
                           platform::FileSystem& files)
    : manifest_(std::move(manifest)), files_(files), file_(std::move(file)) {}

PreparedFile::~PreparedFile() { Close(); }

base::Error PreparedFile::Close() {
  std::lock_guard lock(mu_);
  if (!file_.valid()) return {};
  return files_.Close(file_);
}

base::Result<std::size_t> PreparedFile::read(base::MutableByteView buf) {
  std::lock_guard lock(mu_);
  if (!file_.valid()) return base::Fail(ErrSourceRead);
  return files_.Read(file_.get(), buf);
}

void PreparedFile::bestEffortCancel(const SendFunc& send, std::string_view code) const {
  // Not derived from the caller's context, which may be what ended.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBestEffortCancelTimeout,
                                         base::SystemContinuousClock());
  Message m;
  m.Kind = KindCancel;
  m.TransferID = manifest_.TransferID;
  m.Direction = manifest_.Direction;
  m.CancelCode = std::string(code);
  (void)send(ctx, m);
  cancel();
}

base::Error PreparedFile::Stream(const base::Context& ctx, const SendFunc& send,
                                 const ProgressFunc& progress) {
  {
    std::lock_guard lock(mu_);
    if (!file_.valid() || !send) return ErrPreparedSourceUnavailable;
  }
  struct CloseOnReturn {
    PreparedFile& f;
    ~CloseOnReturn() { (void)f.Close(); }
  } closer{*this};

  Message open;
  open.Kind = KindOpen;
  open.TransferID = manifest_.TransferID;
  open.Direction = manifest_.Direction;
  open.TotalSize = manifest_.TotalSize;
  open.SHA256.assign(manifest_.SHA256.begin(), manifest_.SHA256.end());
  if (base::Error err = send(ctx, open)) return err;
  if (progress) progress(ProgressOf(manifest_, StateActive, 0));

  Message chunk;
  chunk.Kind = KindChunk;
  chunk.TransferID = manifest_.TransferID;
  chunk.Direction = manifest_.Direction;
  chunk.Data.resize(MaxChunkSize);
  struct WipeOnReturn {
    base::Bytes& b;
    ~WipeOnReturn() { base::Wipe(b); }
  } wiper{chunk.Data};

  // Hashed on another core while the next piece is read and this one sent.
  HashPipeline hash;
  std::uint64_t sent = 0;
  bool endOfFile = false;
  while (!endOfFile) {
    if (ctx.Done()) {
      bestEffortCancel(send, CancelCallerCancelled);
      return ctx.Err();
    }
    const std::uint64_t left = manifest_.TotalSize - sent;
    if (left == 0) {
      // Every byte the manifest promised was read; a file that still has
      // one more has grown, and its extra bytes are never sent.
      std::uint8_t probe = 0;
      base::Result<std::size_t> n = read(base::MutableByteView(&probe, 1));
      if (!n) {
        bestEffortCancel(send, CancelIOFailed);
        return ErrSourceRead;
      }
      if (*n != 0) {
        bestEffortCancel(send, CancelSourceChanged);
        return ErrSourceChanged;
      }
      endOfFile = true;
      break;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(MaxChunkSize, left));
    chunk.Data.resize(want);
    base::Result<std::size_t> n = read(base::MutableByteView(chunk.Data));
    if (!n) {
      bestEffortCancel(send, CancelIOFailed);
      return ErrSourceRead;
    }
    // A short read is the end of the file: one that shrank.
    if (*n < want) endOfFile = true;
    if (*n > 0) {
      chunk.Data.resize(*n);
      hash.Update(chunk.Data);
      chunk.Offset = sent;
      if (base::Error err = send(ctx, chunk)) return err;
      sent += *n;
      if (progress) progress(ProgressOf(manifest_, StateActive, sent));
    }
  }

  base::crypto::Digest32 computed = hash.Final();
  const bool same =
      sent == manifest_.TotalSize && base::crypto::ConstantTimeEqual(computed, manifest_.SHA256);
  base::Wipe(base::MutableByteView(computed));
  if (!same) {
    bestEffortCancel(send, CancelSourceChanged);
    return ErrSourceChanged;
  }
  Message finish = open;
  finish.Kind = KindFinish;
  return send(ctx, finish);
}

base::Result<std::shared_ptr<PreparedFile>> PrepareFile(std::string_view path,
                                                        std::string_view transferID,
                                                        Direction direction, std::uint64_t maximum,
                                                        platform::FileSystem& files) {
  if (maximum < 1 || maximum > MaxTransferSize) return base::Fail(ErrBoundedSource);
  base::Result<std::string> clean = platform::AbsoluteClean(path);
  if (!clean || *clean == "/") return base::Fail(ErrRegularBoundedSource);
  // Links among the ancestors are followed; the file itself must not be one.
  base::Result<platform::Fd> dir = platform::OpenAncestorDirectory(platform::ParentPath(*clean));
  if (!dir) return base::Fail(ErrRegularBoundedSource);
  const std::string name(platform::BaseName(*clean));
  base::Result<struct stat> examined = files.StatEntryAt(dir->get(), name);
  if (!examined || !S_ISREG(examined->st_mode) || examined->st_size < 0 ||
      static_cast<std::uint64_t>(examined->st_size) > maximum)
    return base::Fail(ErrRegularBoundedSource);
  base::Result<platform::Fd> file = files.OpenFileAt(dir->get(), name, O_RDONLY);
  if (!file) return base::Fail(ErrSourceUnavailable);
  return prepareOpenedFile(std::move(*file), *examined, transferID, direction, maximum, files);
}

base::Result<std::shared_ptr<PreparedFile>> prepareOpenedFile(
    platform::Fd file, const std::optional<struct stat>& examined, std::string_view transferID,
    Direction direction, std::uint64_t maximum, platform::FileSystem& files) {
  auto fail = [&](const base::Error& err) {
    if (file.valid()) (void)files.Close(file);
    return base::Fail(err);
  };
  if (!file.valid() || !examined || maximum < 1 || maximum > MaxTransferSize ||
      !S_ISREG(examined->st_mode) || examined->st_size < 0 ||
      static_cast<std::uint64_t>(examined->st_size) > maximum)
    return fail(ErrRegularBoundedSource);
  const std::uint64_t size = static_cast<std::uint64_t>(examined->st_size);

  base::Result<struct stat> own = files.StatDescriptor(file.get());
  if (!own || own->st_dev != examined->st_dev || own->st_ino != examined->st_ino ||
      !S_ISREG(own->st_mode))
    return fail(ErrSourceIdentityChanged);

  // One pass through SHA-256, hashed on another core while the next piece is
  // read; reading stops one byte past the examined size, which is enough to
  // see the file differs.
  HashPipeline hash;
  base::Bytes buf(MaxChunkSize);
  std::uint64_t count = 0;
  for (;;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(MaxChunkSize, size + 1 - count));
    base::Result<std::size_t> n = files.Read(file.get(), base::MutableByteView(buf).first(want));
    if (!n) {
      base::Wipe(buf);
      return fail(ErrSourceDigest);
    }
    hash.Update(base::ByteView(buf).first(*n));
    count += *n;
    if (*n < want || count > size) break;
  }
  base::Wipe(buf);
  Digest digest = hash.Final();
  if (count != size) return fail(ErrSourceDigest);
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(ErrSourceRewind);

  cspbulk::Manifest manifest;
  manifest.TransferID = std::string(transferID);
  manifest.Direction = direction;
  manifest.TotalSize = size;
  manifest.SHA256 = digest;
  if (manifest.Validate(maximum)) return fail(ErrSourceManifest);
  return std::shared_ptr<PreparedFile>(
      new PreparedFile(std::move(manifest), std::move(file), files));
}

}  // namespace cspbulk
