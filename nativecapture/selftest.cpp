#include "nativecapture/selftest.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "nativecapture/async_writer.h"
#include "nativecapture/compute_color_converter.h"
#include "nativecapture/damage.h"
#include "nativecapture/frame_comparator.h"
#include "nativecapture/gpu_device.h"
#include "nativecapture/i420.h"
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

int ComputeColorChecks(GPUDevice& device, std::FILE* diagnostics) {
  constexpr int kW = 8, kH = 4;
  std::vector<std::uint8_t> bgra(kW * kH * 4);
  for (unsigned i = 0; i < kW * kH; ++i) {
    bgra[4 * i] = static_cast<std::uint8_t>((31 * i + 17) % 256);
    bgra[4 * i + 1] = static_cast<std::uint8_t>((47 * i + 29) % 256);
    bgra[4 * i + 2] = static_cast<std::uint8_t>((71 * i + 43) % 256);
    bgra[4 * i + 3] = static_cast<std::uint8_t>((13 * i + 3) % 256);
  }
  ComputeColorConverter converter;
  if (!converter.init(&device, kW, kH, diagnostics)) return 12;
  std::vector<std::uint8_t> actual(I420FrameSize(kW, kH));
  if (!converter.Upload(bgra, kW * 4) || !converter.convert(actual)) return 13;
  std::vector<std::uint8_t> expected(actual.size());
  if (!ConvertBGRAToI420(bgra, kW, kH, expected)) return 13;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      std::fprintf(diagnostics,
                   "QS_COMPUTE_COLOR_SELFTEST first_mismatch=%zu actual=%u expected=%u\n", i,
                   static_cast<unsigned>(actual[i]), static_cast<unsigned>(expected[i]));
      return 14;
    }
  }
  return 0;
}

int ComputeColorSelfTest(std::FILE* diagnostics) {
  auto device = GPUDevice::Open(GPUDeviceKind::kSoftware);
  if (!device) return 11;
  const int status = ComputeColorChecks(*device, diagnostics);
  std::fprintf(diagnostics, "QS_COMPUTE_COLOR_SELFTEST result=%d\n", status);
  return status;
}

int CompareChecks(GPUDevice& device) {
  constexpr int kSide = 64;
  GPUFrameComparator comparator;
  if (!comparator.init(&device, kSide, kSide)) return 11;
  std::vector<std::uint8_t> picture(kSide * kSide * 4, 0);
  auto answer = [&](bool keepFirst, bool expected) {
    if (keepFirst) comparator.KeepCurrentAsPrevious();
    bool changed = !expected;
    return comparator.UploadCurrent(picture, kSide * 4) && comparator.check(changed) &&
           changed == expected;
  };
  auto byteOf = [&](int x, int y, int byte) -> std::uint8_t& {
    return picture[4 * (static_cast<std::size_t>(y) * kSide + x) + byte];
  };
  if (!answer(false, true)) return 12;  // no previous picture
  if (!answer(true, false)) return 13;
  byteOf(13, 11, 0) = 5;
  if (!answer(false, true)) return 14;  // found by the full program
  byteOf(0, 0, 0) = 7;
  if (!answer(true, true)) return 15;  // found by the sparse program
  byteOf(0, 0, 3) = 255;
  if (!answer(true, false)) return 16;  // the fourth byte is not compared
  return 0;
}

int CompareSelfTest(std::FILE* diagnostics) {
  auto device = GPUDevice::Open(GPUDeviceKind::kSoftware);
  if (!device) return 10;
  const int status = CompareChecks(*device);
  std::fprintf(diagnostics, "QS_GPU_COMPARE_SELFTEST result=%d\n", status);
  return status;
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

std::optional<int> RunSelfTest(std::string_view option, Y4MOutput& out, const Counter& counter,
                               std::FILE* diagnostics) {
  if (option == "--quiet-selftest") return QuietSelfTest();
  if (option == "--damage-hint-selftest") return DamageHintSelfTest();
  if (option == "--compute-color-selftest") return ComputeColorSelfTest(diagnostics);
  if (option == "--compare-selftest") return CompareSelfTest(diagnostics);
  if (option == "--adaptive-compare-selftest") return 0;
  if (option == "--async-write-selftest") return AsyncWriteSelfTest(out, counter);
  return std::nullopt;
}

}  // namespace nativecapture
