// The kept update policy: one file that only moves forward.
//
// The policy file holds the envelope bytes exactly as verified. A replacement
// is written to "<policy file>.tmp-<pid>" (created exclusively, owner read and
// write), flushed, renamed over the policy file, and the directory flushed
// (its failure ignored); the temporary file is removed on every way out. A
// crash leaves the old file or the new one, never a torn one. A temporary
// file of exactly this process's name that a crashed earlier run left behind
// (a process id is reused, always so where a container fixes it) is removed
// before the exclusive create, so it cannot block every later replacement.
//
// The stored file counts only while it verifies with the current keys: a file
// that no longer loads (damaged, not a regular file, or signed by a key that
// is no longer valid) counts as absent, so after a key rotation an older
// revision is accepted over it.
//
// A Store is immutable; concurrent replacements of one file by one process
// are the caller's to avoid (they share the temporary name).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspupdatepolicy/policy.h"

namespace cspupdatepolicy {

inline const base::FixedError ErrStateUnknown{"update policy state unknown"};
inline const base::FixedError ErrCandidateUnavailable{"update policy candidate unavailable"};
inline const base::FixedError ErrRollback{"update policy revision rollback rejected"};
inline const base::FixedError ErrSubstitution{"update policy same-revision substitution rejected"};
inline const base::FixedError ErrDirectoryUnavailable{"update policy directory unavailable"};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // The stored policy: a regular file (not followed if a link) of 1 to
  // 131072 bytes that VerifyWithKeys accepts. Any failure, absence included:
  // ErrStateUnknown.
  base::Result<Verified> LoadWithKeys(std::span<const base::Bytes> keys) const;

  // Stores `candidate` unless that would go back:
  //   ErrCandidateUnavailable  empty path, revision 0 or no envelope bytes;
  //   VerifyWithKeys' error    the candidate's envelope no longer verifies;
  //   ErrRollback              a lower revision than the stored policy's;
  //   ErrSubstitution          the same revision with other bytes (the same
  //                            bytes succeed without writing);
  //   ErrDirectoryUnavailable  the parent directory is missing or no directory;
  //   the system error         of create, write, flush, close or rename.
  base::Error ReplaceWithKeys(std::span<const base::Bytes> keys, const Verified& candidate) const;

 private:
  std::string path_;
};

// The temporary file name of a replacement by process `pid`.
std::string TemporaryName(std::string_view policyFileName, long pid);

}  // namespace cspupdatepolicy
