#include "nativecapture/quiet_source.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "nativecapture/async_writer.h"
#include "nativecapture/y4m.h"
#include "nativecapture/y4m_testing.h"

namespace nativecapture {
namespace {

constexpr std::int64_t kMHz = 1'000'000;  // one tick per microsecond
constexpr std::int64_t kUnix = 1'700'000'000'000'000;
constexpr std::int64_t kRef = 1'000;  // the reference frame's counter value
constexpr std::int64_t kRefPts = 40'000;

// One call of observe; `unix` defaults to kUnix + now.
struct Observation {
  std::int64_t observed, now;
  std::int64_t frequency = kMHz;
  std::optional<std::int64_t> unix = std::nullopt;
  bool written = true;
  std::int64_t reference = kRef;
};

std::optional<LabQuietProof> Observe(LabQuietSource& s, const Observation& o) {
  LabQuietProof proof;
  if (!s.observe(true, o.written, o.reference, o.observed, o.now, o.frequency,
                 o.unix.value_or(kUnix + o.now), proof))
    return std::nullopt;
  return proof;
}

LabQuietSource WithReference() {
  LabQuietSource s;
  s.FrameSent(kRef, kRefPts);
  return s;
}

TEST(LabQuietSource, IdleProofs) {
  struct Case {
    const char* name;
    std::function<void(LabQuietSource&)> before;  // earlier steps
    Observation last;
    std::optional<LabQuietProof> want;
  };
  const auto proof = [](std::uint64_t epoch, std::uint64_t seq, std::int64_t checked) {
    return std::optional(LabQuietProof{epoch, seq, kRefPts, checked});
  };
  const Case cases[] = {
      {"fresh picture", nullptr, {2'000, 2'000}, proof(1, 1, kUnix + 2'000)},
      {"two unchanged pictures 50 ms apart",
       [](LabQuietSource& s) { ASSERT_TRUE(Observe(s, {2'000, 2'000})); },
       {52'000, 52'000},
       std::nullopt},
      {"the next one 100 ms after the first",
       [](LabQuietSource& s) { ASSERT_TRUE(Observe(s, {2'000, 2'000})); },
       {102'000, 102'000},
       proof(1, 2, kUnix + 102'000)},
      {"the same picture twice",
       [](LabQuietSource& s) { ASSERT_TRUE(Observe(s, {2'000, 2'000})); },
       {2'000, 200'000},
       std::nullopt},
      {"seen 125 ms before the check", nullptr, {2'000, 127'000}, proof(1, 1, kUnix + 2'000)},
      {"seen 126 ms before the check", nullptr, {2'000, 128'000}, std::nullopt},
      {"age rounded up to a microsecond",
       nullptr,
       {2'000, 2'001, 1'000'000'000, kUnix},
       proof(1, 1, kUnix - 1)},
      {"largest frequency", nullptr, {2'000, 2'000, 9'223'372'036'854}, proof(1, 1, kUnix + 2'000)},
      {"frequency one above", nullptr, {2'000, 2'000, 9'223'372'036'855}, std::nullopt},
      {"no frequency", nullptr, {2'000, 2'000, 0}, std::nullopt},
      {"now before the picture", nullptr, {2'000, 1'999}, std::nullopt},
      {"picture before the reference", nullptr, {999, 999}, std::nullopt},
      {"another reference time",
       nullptr,
       {2'000, 2'000, kMHz, std::nullopt, true, kRef + 1},
       std::nullopt},
      {"reference not yet written",
       nullptr,
       {2'000, 2'000, kMHz, std::nullopt, false},
       std::nullopt},
      {"no Unix time", nullptr, {2'000, 2'000, kMHz, 0}, std::nullopt},
      {"checked time not above 0", nullptr, {2'000, 2'010, kMHz, 10}, std::nullopt},
      {"sequence all ones",
       [](LabQuietSource& s) { s.sequence = LabQuietSource::kNoMoreProofs; },
       {2'000, 2'000},
       std::nullopt},
      {"pointer switch changed, no frame since",
       [](LabQuietSource& s) {
         ASSERT_TRUE(Observe(s, {2'000, 2'000}));
         s.PointerSwitchChanged();
       },
       {300'000, 300'000},
       std::nullopt},
      {"pointer switch changed, then a frame sent: next epoch, sequence continued",
       [](LabQuietSource& s) {
         ASSERT_TRUE(Observe(s, {2'000, 2'000}));
         s.PointerSwitchChanged();
         s.FrameSent(250'000, 249'000);
       },
       {300'000, 300'000, kMHz, std::nullopt, true, 250'000},
       LabQuietProof{2, 2, 249'000, kUnix + 300'000}},
      {"largest epoch: the switch ends the proofs",
       [](LabQuietSource& s) {
         s.epoch = std::numeric_limits<std::uint64_t>::max();
         s.PointerSwitchChanged();
         s.FrameSent(kRef, kRefPts);
       },
       {2'000, 2'000},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabQuietSource s = WithReference();
    if (c.before) c.before(s);
    const LabQuietSource was = s;
    auto got = Observe(s, c.last);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) {
      // A refused observation changes nothing.
      EXPECT_EQ(s.sequence, was.sequence);
      EXPECT_EQ(s.lastObservedTime, was.lastObservedTime);
      EXPECT_EQ(s.lastCheckedUnixUs, was.lastCheckedUnixUs);
      continue;
    }
    EXPECT_EQ(got->epoch, c.want->epoch);
    EXPECT_EQ(got->sequence, c.want->sequence);
    EXPECT_EQ(got->referencePtsUs, c.want->referencePtsUs);
    EXPECT_EQ(got->checkedUnixUs, c.want->checkedUnixUs);
    EXPECT_EQ(s.sequence, c.want->sequence);
  }
}

TEST(LabQuietSource, DisabledGivesNothing) {
  LabQuietSource s = WithReference();
  LabQuietProof proof;
  EXPECT_FALSE(s.observe(false, true, kRef, 2'000, 2'000, kMHz, kUnix, proof));
}

// The writer's Write waits until the test lets it through.
class HeldOutput final : public Y4MOutput {
 public:
  bool Print(std::string_view) override { return true; }
  std::size_t Write(std::span<const std::uint8_t> b) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return b.size();
  }
  bool Flush() override { return true; }
  void AwaitWrite() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

TEST(LabQuietSource, WithAWriterNoProofUntilTheReferenceIsWritten) {
  HeldOutput out;
  AsyncY4MWriter writer(out, SystemCounter(), 0, kMHz, I420FrameSize(2, 2), true);
  LabQuietSource s;
  std::vector<std::uint8_t> frame(I420FrameSize(2, 2), 7);
  ASSERT_TRUE(writer.Submit(frame, kRef));
  s.FrameSent(kRef, kRefPts);
  LabQuietProof proof;
  EXPECT_FALSE(
      s.observe(true, writer.referenceWritten(kRef), kRef, 2'000, 2'000, kMHz, kUnix, proof));
  out.AwaitWrite();
  EXPECT_FALSE(
      s.observe(true, writer.referenceWritten(kRef), kRef, 3'000, 3'000, kMHz, kUnix, proof));
  out.Open();
  while (writer.Written() < 1) std::this_thread::yield();
  ASSERT_TRUE(
      s.observe(true, writer.referenceWritten(kRef), kRef, 4'000, 4'000, kMHz, kUnix, proof));
  EXPECT_EQ(proof.sequence, 1u);
}

TEST(LabQuietSource, ProofLine) {
  EXPECT_EQ(QuietProofLine({2, 3, 500'000, 1'800'000}),
            "QS_LAB_SOURCE_IDLE kind=exact-pixels epoch=2 sequence=3 reference_pts_us=500000 "
            "checked_unix_us=1800000");
}

}  // namespace
}  // namespace nativecapture
