// ReceiveStore: the receiving side of the bulk transfers of one channel.
//
// A transfer must be expected by its Manifest (Expect) before its first
// message arrives. The store then writes the incoming bytes strictly in order
// into a private partial file, hashes them as they arrive, checks the finish
// against the manifest and the running SHA-256, flushes the file, renames it
// to its complete name, flushes the directory, and answers the
// acknowledgement message the caller sends.
//
// Files: in the owner-only root, "<stem>.partial" while bytes arrive and
// "<stem>.complete" once verified, where the stem is the lower-case hex
// SHA-256 of the transfer id; the store makes nothing else there (the
// workspace stages the new parent directories of a publication there too,
// workspace.h). Every failure, cancellation, release and Close deletes the
// record's files, so no partial or unverified file survives; a verified
// complete file stays until it is released, cancelled or the store closes.
//
// A run killed before its Close leaves its files behind, so the root belongs
// to the store: opening a store that is alone on its root (no other live
// store holds it, see NewReceiveStore) removes the entries under the names
// made there, and only those (directory_clear.h). A retry after a crash then
// meets no partial file of its own.
//
// Record states (Release and Close also remove the record):
//   prepared --open matches, partial created--> active
//   prepared --partial cannot be created-------> failed  (io_failed)
//   active   --chunk in sequence, written------> active
//   active   --chunk write fails---------------> failed  (io_failed)
//   active   --finish and digest match, stored-> verified
//   active   --digest mismatch-----------------> failed  (integrity_failed)
//   active   --flush, close or rename fails----> failed  (io_failed)
//   any      --finish that does not match------> failed  (integrity_failed)
//   any      --cancel message or Cancel--------> cancelled (the given code)
// An open outside "prepared" or a chunk outside "active" is refused and the
// record left as it was. At most maxActive records are "prepared" or
// "active" at once; ended records keep their id until released.
//
// Locks: one mutex guards the table and every record, held for the whole of
// each operation including the file writes, flush and rename. The
// controller may call Status and Cancel under its own lock, so the order is
// always controller first, store second; the store never calls out under its
// lock.
//
// Threads: an "active" record hashes its bytes on a thread of its own
// (hash_pipeline.h), so the channel's reader that writes a chunk does not
// also wait for its hash; the finish waits for the last piece. The thread
// ends when the record leaves "active", so at most maxActive run.
//
// File operations go through a platform::FileSystem, so tests can watch the
// flushes and make single steps fail.
//
//   auto store = cspbulk::NewReceiveStore(dir + "/.qs-bulk-receive", MaxTransferSize, 8);
//   (*store)->Expect(manifest);
//   auto reply = (*store)->Receive(ctx, message);   // an ack after a good finish
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/hash.h"
#include "companion/cspbulk/hash_pipeline.h"
#include "companion/cspbulk/messages.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/file_system.h"

namespace cspbulk {

inline const base::FixedError ErrBoundedReceiveStore{"bounded bulk receive store required"};
inline const base::FixedError ErrReceiveRootUnavailable{"bulk receive root unavailable"};
inline const base::FixedError ErrReceiveManifest{"bulk receive manifest rejected"};
inline const base::FixedError ErrTransferExists{"bulk transfer already exists"};
inline const base::FixedError ErrReceiveCapacity{"bulk receive capacity reached"};
inline const base::FixedError ErrReceiveRecord{"bulk receive record rejected"};
inline const base::FixedError ErrReceiveAuthority{"bulk receive authority unavailable"};
inline const base::FixedError ErrReceiveRole{"bulk receive role rejected"};
inline const base::FixedError ErrTransferUnavailable{"bulk transfer unavailable"};
inline const base::FixedError ErrVerifiedFileUnavailable{"verified bulk file unavailable"};
inline const base::FixedError ErrVerifiedFileIdentity{"verified bulk file identity rejected"};
inline const base::FixedError ErrCancelCode{"bulk cancel code rejected"};
inline const base::FixedError ErrOpenMismatch{"bulk open does not match prepared manifest"};
inline const base::FixedError ErrPartialCreate{"bulk partial file create failed"};
inline const base::FixedError ErrChunkSequence{"bulk chunk sequence rejected"};
inline const base::FixedError ErrPartialWrite{"bulk partial write failed"};
inline const base::FixedError ErrFinishMismatch{"bulk finish does not match received bytes"};
inline const base::FixedError ErrDigestMismatch{"bulk receive digest mismatch"};
inline const base::FixedError ErrPartialSync{"bulk partial sync failed"};
inline const base::FixedError ErrPartialClose{"bulk partial close failed"};
inline const base::FixedError ErrPublish{"bulk verified file publish failed"};

// The file name stem of a transfer: lower-case hex SHA-256 of the id, 64 characters.
std::string TransferFileStem(std::string_view transferID);

class ReceiveStore {
 public:
  ReceiveStore(const ReceiveStore&) = delete;
  ReceiveStore& operator=(const ReceiveStore&) = delete;
  ~ReceiveStore();

  // Registers an expected transfer in state "prepared"; no file yet.
  // Errors: ErrReceiveManifest (the manifest fails Validate against the
  // store's maximum), ErrTransferExists (any record with that id),
  // ErrReceiveCapacity (maxActive records prepared or active).
  base::Error Expect(const Manifest& manifest);

  // Applies one message of an expected transfer: open, chunk, finish (whose
  // success answers the acknowledgement to send) or cancel (no reply).
  // Errors: ErrReceiveRecord (ended context, invalid message),
  // ErrReceiveAuthority (unknown id, other direction), ErrReceiveRole (ack,
  // ready), and the per-kind errors above.
  base::Result<std::optional<Message>> Receive(const base::Context& ctx, const Message& message);

  // The record's id, direction, state, bytes, size, digest and code; Path
  // only when "verified". ErrTransferUnavailable for an unknown id.
  base::Result<Progress> Status(std::string_view transferID) const;

  // The complete file of a verified transfer, checked without following a
  // link: a regular file of the manifest's size (ErrVerifiedFileIdentity);
  // ErrVerifiedFileUnavailable when the transfer is not verified.
  base::Result<std::string> VerifiedPath(std::string_view transferID) const;

  // Cancels the record with the code (it stays in the table) and deletes its
  // files. ErrCancelCode for a code outside the six (checked first),
  // ErrTransferUnavailable for an unknown id.
  base::Error Cancel(std::string_view transferID, std::string_view code);

  // Cancels with "caller_cancelled" and removes the record.
  base::Error Release(std::string_view transferID);

  // Cancels every record with "session_closed" and removes it. Always no
  // error; the store stays usable.
  base::Error Close();

  // The absolute path of the receive directory.
  const std::string& Root() const { return root_; }

 private:
  struct receiveTransfer {
    Manifest manifest;
    ReceiveState state;
    std::uint64_t bytes = 0;
    std::unique_ptr<HashPipeline> hash;  // while "active"
    std::string partial;                 // names inside the root
    std::string complete;
    platform::Fd file;
    std::string errCode;
  };

  friend base::Result<std::shared_ptr<ReceiveStore>> NewReceiveStore(std::string_view,
                                                                     std::uint64_t, int,
                                                                     platform::FileSystem&);
  ReceiveStore(std::string root, platform::Fd rootFd, std::uint64_t maximum, int maxActive,
               platform::FileSystem& files);

  void cancelLocked(receiveTransfer& t, std::string_view state, std::string_view code);
  base::Error open(receiveTransfer& t, const Message& m);
  base::Error chunk(receiveTransfer& t, const Message& m);
  base::Result<Message> finish(receiveTransfer& t, const Message& m);
  Progress statusLocked(const receiveTransfer& t) const;

  mutable std::mutex mu_;
  const std::string root_;
  const platform::Fd rootFd_;
  const std::uint64_t maximum_;
  const int maxActive_;
  platform::FileSystem& files_;
  std::map<std::string, receiveTransfer, std::less<>> transfers_;
};

// Makes `root` an owner-only directory and opens the store on it. The store
// holds a shared whole-directory lock on the root for its life; when it can
// take the lock exclusively first, no other store lives on the root and what
// an earlier run left there under the store's and the workspace's names is
// removed. Errors: ErrBoundedReceiveStore
// (maximum outside 1..2^40, maxActive outside 1..64), ErrReceiveRootUnavailable
// (the directory cannot be made, opened or locked).
base::Result<std::shared_ptr<ReceiveStore>> NewReceiveStore(
    std::string_view root, std::uint64_t maximum, int maxActive,
    platform::FileSystem& files = platform::SystemFileSystem());

}  // namespace cspbulk
