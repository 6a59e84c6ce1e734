// PreparedFile: the sending side of one bulk transfer.
//
// Preparing a file checks it (a regular file, not a link, within the
// maximum), opens it, checks the handle is the file that was examined, and
// hashes it once, so its Manifest is known before the first byte goes out.
// Stream then sends open, the bytes as chunks of at most MaxChunkSize, and
// finish, hashing again as it reads. It reads exactly the manifest's size:
// a file that ended early, holds one byte more, or hashes differently is
// answered with a cancel "source_changed" instead of a finish, and nothing
// beyond the manifest is ever sent, so the receiver only sees a cancelled
// transfer rather than a protocol breach.
//
// A prepared file is used up by one Stream: the handle is closed when it
// ends. Close may run on another thread while Stream reads (the controller
// does so on release): reads and Close take one lock, so the handle is
// closed once and never read after; the stream then ends at its next
// context check ("caller_cancelled") or with the failed read ("io_failed").
//
// Send functions must copy the message's bytes or be done with them before
// returning: one read buffer serves every chunk. Stream hands `send` one
// message at a time; a send may queue a chunk for writing and answer its
// failure at a later send (ServerSender does), and there is no other pacing.
// Both hashing passes run on another core (hash_pipeline.h) while the
// preparing or sending thread reads the next piece.
//
//   auto file = cspbulk::PrepareFile(path, id, cspbulk::DirectionDownload, MaxTransferSize);
//   base::Error err = (*file)->Stream(ctx, send, progress);
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspbulk/messages.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/file_system.h"

namespace cspbulk {

inline const base::FixedError ErrBoundedSource{"bounded bulk source required"};
inline const base::FixedError ErrRegularBoundedSource{"regular bounded bulk source required"};
inline const base::FixedError ErrSourceUnavailable{"bulk source unavailable"};
inline const base::FixedError ErrSourceIdentityChanged{"bulk source identity changed"};
inline const base::FixedError ErrSourceDigest{"bulk source digest failed"};
inline const base::FixedError ErrSourceRewind{"bulk source rewind failed"};
inline const base::FixedError ErrSourceManifest{"bulk source manifest rejected"};
inline const base::FixedError ErrPreparedSourceUnavailable{"prepared bulk source unavailable"};
inline const base::FixedError ErrSourceChanged{"bulk source changed during transfer"};
inline const base::FixedError ErrSourceRead{"bulk source read failed"};

// How long a best-effort cancel may take to go out.
inline constexpr base::Duration kBestEffortCancelTimeout = std::chrono::seconds(2);

class PreparedFile {
 public:
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();

  // A copy of the manifest.
  cspbulk::Manifest Manifest() const { return manifest_; }

  // Closes the handle if open; its close error. Harmless when already closed
  // or streamed.
  base::Error Close();

  // Sends the file: open, chunks, finish. ErrPreparedSourceUnavailable (and
  // nothing sent) when no handle is open or `send` is empty. A send error is
  // answered unchanged without a cancel; an ended context sends a cancel
  // "caller_cancelled" and answers the context's error; a source that ended
  // early, grew or hashes differently sends "source_changed" and answers
  // ErrSourceChanged; a read failure sends "io_failed" and answers
  // ErrSourceRead. Cancels are best effort, under their own 2-second limit.
  // The handle is closed whatever the outcome.
  base::Error Stream(const base::Context& ctx, const SendFunc& send,
                     const ProgressFunc& progress = {});

 private:
  friend base::Result<std::shared_ptr<PreparedFile>> prepareOpenedFile(
      platform::Fd, const std::optional<struct stat>&, std::string_view, Direction, std::uint64_t,
      platform::FileSystem&);
  PreparedFile(cspbulk::Manifest manifest, platform::Fd file, platform::FileSystem& files);

  // Reads up to buf.size() bytes under the lock; a closed handle is a failure.
  base::Result<std::size_t> read(base::MutableByteView buf);
  void bestEffortCancel(const SendFunc& send, std::string_view code) const;

  const cspbulk::Manifest manifest_;
  platform::FileSystem& files_;
  std::mutex mu_;  // guards file_; held across each read so Close never races one
  platform::Fd file_;
};

// Examines `path` without following a link (a regular file of at most
// `maximum` bytes), opens it and hands it to prepareOpenedFile.
// Errors: ErrBoundedSource (maximum outside 1..2^40), ErrRegularBoundedSource,
// ErrSourceUnavailable (the open failed), and prepareOpenedFile's.
base::Result<std::shared_ptr<PreparedFile>> PrepareFile(
    std::string_view path, std::string_view transferID, Direction direction, std::uint64_t maximum,
    platform::FileSystem& files = platform::SystemFileSystem());

// Prepares a file its caller opened itself, given what examining its path
// showed (kind, size, device and inode). Every failure closes the handle.
// Errors: ErrRegularBoundedSource (no handle or examination, maximum outside
// 1..2^40, not regular, above the maximum), ErrSourceIdentityChanged (the
// handle is another file or not regular), ErrSourceDigest (a read failed or
// the file does not hold exactly the examined size), ErrSourceRewind,
// ErrSourceManifest (the id or direction is malformed).
base::Result<std::shared_ptr<PreparedFile>> prepareOpenedFile(
    platform::Fd file, const std::optional<struct stat>& examined, std::string_view transferID,
    Direction direction, std::uint64_t maximum,
    platform::FileSystem& files = platform::SystemFileSystem());

}  // namespace cspbulk
