#include "companion/cspbulk/hash_pipeline.h"

namespace cspbulk {

HashPipeline::HashPipeline() : thread_([this] { run(); }) {}

HashPipeline::~HashPipeline() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
  for (base::Bytes& slot : slots_) base::Wipe(slot);
}

void HashPipeline::Update(base::ByteView piece) {
  if (piece.empty() || finished_) return;
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return count_ < kHashPipelineSlots; });
  base::Bytes& slot = slots_[(head_ + count_) % kHashPipelineSlots];
  // The slot is free: not queued and not being hashed. Its old copy was
  // wiped when it was hashed, and a buffer of the same size is reused.
  slot.assign(piece.begin(), piece.end());
  ++count_;
  lock.unlock();
  queued_.notify_one();
}

base::crypto::Digest32 HashPipeline::Final() {
  finished_ = true;
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return count_ == 0 && !busy_; });
  // The thread is idle with nothing queued, so the hasher is ours here.
  return hash_.Final();
}

void HashPipeline::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || count_ > 0; });
    if (stopping_) return;
    base::Bytes& slot = slots_[head_];
    busy_ = true;
    lock.unlock();
    hash_.Update(slot);
    base::Wipe(slot);
    lock.lock();
    busy_ = false;
    head_ = (head_ + 1) % kHashPipelineSlots;
    --count_;
    freed_.notify_all();
  }
}

}  // namespace cspbulk
