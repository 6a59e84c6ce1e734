// HashPipeline: SHA-256 of a byte stream on a thread of its own.
//
// The bulk paths read or write a piece and hash it; hashing is the slower of
// the two, so the thread that moves the bytes hands each piece here and goes
// on with the next one while another core hashes. Update copies the piece
// into one of kHashPipelineSlots buffers (waiting only while every buffer is
// still queued) and returns; Final waits until every piece was hashed and
// answers the digest of all of them in the order given.
//
// One owner at a time calls Update and Final (not thread-safe against each
// other); the pipeline's own thread touches only the queued copies. The
// thread starts with the pipeline and is joined by its destructor, which
// drops pieces not yet hashed; every copy is wiped before its buffer is
// reused or freed, as the pieces may be a user's file.
//
//   cspbulk::HashPipeline hash;
//   while (...) { read(buf); hash.Update(buf); send(buf); }
//   base::crypto::Digest32 digest = hash.Final();
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/hash.h"

namespace cspbulk {

// Pieces queued at once; with the bulk chunk size, about 200 KB per pipeline.
inline constexpr std::size_t kHashPipelineSlots = 4;

class HashPipeline {
 public:
  HashPipeline();
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;
  ~HashPipeline();

  // Queues a copy of `piece` for hashing (an empty piece changes nothing).
  void Update(base::ByteView piece);

  // The digest of every piece queued so far, once all of them are hashed.
  // The pipeline is used up: later Updates are dropped.
  base::crypto::Digest32 Final();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable queued_;  // a piece was queued, or stopping
  std::condition_variable freed_;   // a piece was hashed
  std::array<base::Bytes, kHashPipelineSlots> slots_;
  std::size_t head_ = 0;             // next slot to hash, under mu_
  std::size_t count_ = 0;            // queued slots, under mu_
  bool busy_ = false;                // the thread is hashing slots_[head_], under mu_
  bool stopping_ = false;            // under mu_
  bool finished_ = false;            // Final ran (owner only)
  base::crypto::Sha256Hasher hash_;  // the thread's, until count_ and busy_ are clear
  std::thread thread_;
};

}  // namespace cspbulk
