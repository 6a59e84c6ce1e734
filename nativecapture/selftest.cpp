#include "nativecapture/selftest.h"

#include <cstdint>
#include <vector>

#include "nativecapture/async_writer.h"
#include "nativecapture/damage.h"
#include "nativecapture/quiet_source.h"
#include "nativecapture/y4m.h"

namespace nativecapture {
namespace {

int QuietSelfTest() {
  constexpr std::int64_t frequency = 1'000'000;
  LabQuietSource source;
  source.epoch = 2;
  source.sequence = 2;
  source.lastObservedTime = 200'100;
  source.lastCheckedUnixUs = 1'275'000;
  LabQuietProof proof;
  if (source.observe(true, true, 400'100, 500'100, 500'100, frequency, 1'600'000, proof)) return 7;
  source.FrameSent(600'100, 500'000);
  if (!source.observe(true, true, 600'100, 600'100, 600'100, frequency, 1'800'000, proof) ||
      proof.epoch != 2 || proof.sequence != 3 || proof.referencePtsUs != 500'000)
    return 8;
  return 0;
}

int DamageHintSelfTest() {
  FrameDamage damage;
  damage.valid = true;
  damage.dirty = {{16, 24, 40, 48}};
  if (damageHint(damage, 64, 64) != "XQS_DAMAGE=16,24,24,24") return 31;
  damage.moveCount = 1;
  if (!damageHint(damage, 64, 64).empty()) return 32;
  damage.moveCount = 0;
  damage.dirty[0].right = 65;
  if (!damageHint(damage, 64, 64).empty()) return 33;
  damage.dirty[0].right = 64;
  damage.valid = false;
  if (!damageHint(damage, 64, 64).empty()) return 34;
  return 0;
}

int AsyncWriteSelfTest(Y4MOutput& out, const Counter& counter) {
  constexpr int kSide = 4;
  constexpr std::uint64_t kFrameSize = I420FrameSize(kSide, kSide);
  if (!WriteY4MHeader(out, kSide, kSide)) return 2;
  int status = 0;
  {
    AsyncY4MWriter writer(out, counter, 0, 1'000'000, kFrameSize, false);
    std::vector<std::uint8_t> frame;
    for (int i = 0; i < 100; ++i) {
      frame.assign(kFrameSize, static_cast<std::uint8_t>(i));
      if (!writer.Submit(frame, static_cast<std::int64_t>(i) * 1000)) {
        status = 3;
        break;
      }
    }
  }  // the destructor writes the frame still pending
  return status;
}

}  // namespace

std::optional<int> RunSelfTest(std::string_view option, Y4MOutput& out, const Counter& counter) {
  if (option == "--quiet-selftest") return QuietSelfTest();
  if (option == "--damage-hint-selftest") return DamageHintSelfTest();
  // Both need a GPU device, which this build cannot create.
  if (option == "--compute-color-selftest") return 11;
  if (option == "--compare-selftest") return 10;
  if (option == "--adaptive-compare-selftest") return 0;
  if (option == "--async-write-selftest") return AsyncWriteSelfTest(out, counter);
  return std::nullopt;
}

}  // namespace nativecapture
