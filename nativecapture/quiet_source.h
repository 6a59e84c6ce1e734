// Idle proofs: showing the stream's reader that the picture it last received
// is still exactly what the display shows.
//
// When the capture loop finds a picture unchanged (red, green and blue of every
// pixel equal to the last frame sent) it asks `observe` whether that may be
// said. A proof says: at Unix time checked_unix_us every pixel equalled the
// frame with presentation time reference_pts_us, and that frame, with nothing
// after it, had been written completely. It is written on standard error as
// QuietProofLine.
//
// Proofs are at least 100 ms apart, one per observed picture at most, for a
// picture seen at most 125 ms before the check. The sequence numbers every
// proof of the run and continues across epochs: a run's first epoch numbers
// its proofs 1, 2, 3, ..., a later epoch goes on from the last number. A
// changed pointer switch starts a new epoch and voids the reference until the
// next frame is sent. The all-ones sequence ends the proofs for the run.
//
// One per run, on the capture thread; nothing here locks.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace nativecapture {

// The four values of a proof line.
struct LabQuietProof {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::int64_t referencePtsUs = 0;
  std::int64_t checkedUnixUs = 0;
};

// "QS_LAB_SOURCE_IDLE kind=exact-pixels epoch=%llu sequence=%llu
// reference_pts_us=%lld checked_unix_us=%lld", without a newline.
std::string QuietProofLine(const LabQuietProof& proof);

// The largest counter frequency for which (ticks x 1 000 000) of an age below
// frequency / 8 stays inside signed 64 bits.
inline constexpr std::int64_t kMaxQuietFrequency = 9'223'372'036'854;

struct LabQuietSource {
  static constexpr std::uint64_t kNoMoreProofs = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t epoch = 1;
  std::uint64_t sequence = 0;          // number of the last proof issued
  std::int64_t referenceTime = -1;     // counter value of the reference frame
  std::int64_t referencePtsUs = -1;    // its presentation time, as on its frame line
  std::int64_t lastObservedTime = 0;   // counter value of the last picture proved
  std::int64_t lastCheckedUnixUs = 0;  // Unix microseconds of the last proof

  // Issues a proof into `proof` and returns true when every condition holds,
  // in this order: `enabled` and `referenceWritten` (the writer's answer, true
  // without a writer); a reference exists; observedTime is not before the
  // stored reference time, which is above 0 and equals `referenceTime`;
  // observedTime is later than the last picture proved; `now` is not before
  // observedTime, 0 < frequency <= kMaxQuietFrequency and now - observedTime
  // <= frequency / 8; `unixUs` > 0; the sequence is not all ones; the checked
  // time, unixUs minus the picture's age in microseconds (rounded up), is above
  // 0 and at least 100 000 after the last one. Otherwise nothing changes.
  bool observe(bool enabled, bool referenceWritten, std::int64_t referenceTime,
               std::int64_t observedTime, std::int64_t now, std::int64_t frequency,
               std::int64_t unixUs, LabQuietProof& proof);

  // A frame was sent: it becomes the reference.
  void FrameSent(std::int64_t frameTime, std::int64_t ptsUs);

  // The pointer switch changed: the reference is void and a new epoch starts;
  // when the epoch is already at its largest value, the proofs end instead.
  void PointerSwitchChanged();
};

}  // namespace nativecapture
