#include "nativecapture/quiet_source.h"

#include <fmt/format.h>

namespace nativecapture {
namespace {

constexpr std::int64_t kMinProofSpacingUs = 100'000;

}  // namespace

std::string QuietProofLine(const LabQuietProof& proof) {
  return fmt::format(
      "QS_LAB_SOURCE_IDLE kind=exact-pixels epoch={} sequence={} reference_pts_us={} "
      "checked_unix_us={}",
      proof.epoch, proof.sequence, proof.referencePtsUs, proof.checkedUnixUs);
}

bool LabQuietSource::observe(bool enabled, bool referenceWritten, std::int64_t givenReferenceTime,
                             std::int64_t observedTime, std::int64_t now, std::int64_t frequency,
                             std::int64_t unixUs, LabQuietProof& proof) {
  if (!enabled || !referenceWritten) return false;
  if (referencePtsUs < 0) return false;
  if (observedTime < referenceTime || referenceTime <= 0 || givenReferenceTime != referenceTime)
    return false;
  if (observedTime <= lastObservedTime) return false;
  if (now < observedTime || frequency <= 0 || frequency > kMaxQuietFrequency) return false;
  // observedTime > referenceTime > 0 here, so the difference cannot overflow;
  // the frequency bound keeps the product below.
  const std::int64_t ageTicks = now - observedTime;
  if (ageTicks > frequency / 8) return false;
  if (unixUs <= 0) return false;
  if (sequence == kNoMoreProofs) return false;
  const std::int64_t scaled = ageTicks * 1'000'000;
  const std::int64_t ageUs = scaled / frequency + (scaled % frequency != 0 ? 1 : 0);
  const std::int64_t checked = unixUs - ageUs;
  if (checked <= 0) return false;
  if (static_cast<__int128>(checked) - lastCheckedUnixUs < kMinProofSpacingUs) return false;

  lastObservedTime = observedTime;
  lastCheckedUnixUs = checked;
  ++sequence;
  proof = LabQuietProof{epoch, sequence, referencePtsUs, checked};
  return true;
}

void LabQuietSource::FrameSent(std::int64_t frameTime, std::int64_t ptsUs) {
  referenceTime = frameTime;
  referencePtsUs = ptsUs;
}

void LabQuietSource::PointerSwitchChanged() {
  referenceTime = -1;
  referencePtsUs = -1;
  if (epoch == std::numeric_limits<std::uint64_t>::max())
    sequence = kNoMoreProofs;
  else
    ++epoch;
}

}  // namespace nativecapture
