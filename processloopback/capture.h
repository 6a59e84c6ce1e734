// The tap's capture loop: pacing, the sample queue and the statistics of
// qs-wasapi-process-loopback, independent of where the audio comes from.
//
// The loop reads the audio that has arrived from a Source, writes it in blocks
// of exactly 3840 bytes (960 frames of 16-bit little-endian stereo at 48 000
// frames per second, 20 ms) at a steady pace on its Clock, pads what did not
// arrive in time with zeros, and reports statistics lines every 5 seconds and
// once at the end. Nothing here blocks but the Clock's SleepFor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace processloopback {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr std::size_t kBlockSamples = 1920;  // 960 frames, 20 ms
inline constexpr std::size_t kBlockBytes = kBlockSamples * 2;
inline constexpr std::size_t kQueueLimitSamples = 5760;  // 60 ms

// Exit statuses of the program.
inline constexpr int kStatusOK = 0;
inline constexpr int kStatusNoAudioSystem = 1;  // main loop or context cannot be created
inline constexpr int kStatusSetupFailed = 2;    // activation or stream set-up failed
inline constexpr int kStatusCaptureEnded = 3;   // capture/write failed, or a silent probe

enum class Mode { kNormal, kLevelProbe };

// Level probe for exactly one argument "--level-probe"; anything else is the
// normal mode.
Mode ModeFromArguments(int argc, const char* const* argv);

// The steady clock the loop paces on, in nanoseconds of an arbitrary origin.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowNanos() = 0;
  virtual void SleepFor(std::int64_t nanos) = 0;
};

// CLOCK_MONOTONIC.
class MonotonicClock final : public Clock {
 public:
  std::int64_t NowNanos() override;
  void SleepFor(std::int64_t nanos) override;
};

// Where a Source puts what arrived: PCM as it came (16-bit little-endian
// samples, both channels interleaved), or a hole of silent samples.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void AddPCM(std::span<const std::uint8_t> bytes) = 0;
  virtual void AddSilence(std::size_t samples) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Hands every packet that has arrived since the last call to `sink`,
  // without blocking. False when a capture call failed; the loop then ends.
  virtual bool Drain(CaptureSink& sink) = 0;
  // Ends capture; called once, after the loop.
  virtual void Stop() = 0;
};

// Takes one block of exactly kBlockBytes, written and flushed in one go.
// False when the write or flush failed (the reader went away).
class BlockWriter {
 public:
  virtual ~BlockWriter() = default;
  virtual bool WriteBlock(std::span<const std::uint8_t, kBlockBytes> block) = 0;
};

// Takes one diagnostics line without its newline.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Writes the started line and runs the loop until a capture call or a block
// write fails (normal mode) or for 7 seconds (level probe; nothing is
// written), stops the source, writes the last interval's statistics and
// returns the exit status: kStatusCaptureEnded after a failure or after a
// probe whose last interval had no samples, else kStatusOK.
int RunCapture(Mode mode, Source& source, Clock& clock, BlockWriter& blocks, LineWriter& lines);

}  // namespace processloopback
