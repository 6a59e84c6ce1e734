#include "companion/companionwindow/frame_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "companion/companionwindow/frame_reader.h"
#include "companion/cspcarrier/buffered_reader.h"

namespace companionwindow {
namespace {

// The state testdata/state_vector.py encodes.
State VectorState() {
  State s;
  s.Status = "Bereit <Fenster> & \"Sitzung\"";
  s.WormholeCode =
      "7-\xc3\xbc"
      "ber-kraut";
  s.Active = 3;
  s.Parked = true;
  s.Account.Status = "Angemeldet";
  s.Account.Name = "Erika Muster\\frau";
  s.Account.Company = "Beispiel GmbH";
  s.Account.Token = "tok-1";
  s.Account.SignedIn = true;
  s.Account.Choices = {{"1", "Privat", false}, {"2", "Beispiel\xe2\x80\xa8GmbH \xc3\xa4", true}};
  s.ShowSequence = 18446744073709551615ULL;
  s.Output =
      "a\tb\r\nc\xe2\x80\xa9"
      "d";
  s.Footer = "Fu\xc3\x9fzeile \xf0\x9f\x98\x80";
  s.Media = MediaPermissions{"allowed", "required", "check-on-use", true};
  s.Startup = StartupPreference{false, true};
  return s;
}

std::string ReadVector() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/companionwindow/testdata/state_vector.json");
  EXPECT_TRUE(in.good());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Written(const base::MemoryWriter& w) { return std::string(base::AsString(w.bytes())); }

TEST(WriteState, MatchesTheIndependentEncoding) {
  base::MemoryWriter w;
  ASSERT_FALSE(WriteState(w, VectorState()));
  EXPECT_EQ(Written(w), ReadVector());
}

TEST(WriteState, LeavesOutEmptyOptionalMembersAndWritesChoicesAsArray) {
  base::MemoryWriter w;
  ASSERT_FALSE(WriteState(w, State{}));
  EXPECT_EQ(Written(w),
            R"({"status":"","error":"","wormhole_code":"","active":0,"parked":false,)"
            R"("account":{"unavailable":false,"status":"","name":"","company":"","error":"",)"
            R"("token":"","signed_in":false,"signed_out":false,"busy":false,"cancelable":false,)"
            R"("choices":[]},"show_sequence":0,"output":"","temporary_password":"","footer":""})"
            "\n");
}

TEST(WriteState, InvalidStateIsRefusedUnchangedWithNothingWritten) {
  State s;
  s.Active = 1025;
  base::MemoryWriter w;
  EXPECT_TRUE(base::Is(WriteState(w, s), ErrState));
  EXPECT_TRUE(w.bytes().empty());
}

// A state whose JSON text is exactly `size` bytes: "<" (six bytes escaped) and
// "a" fill the output.
State StateOfSize(std::size_t size) {
  State s;
  std::size_t base = EncodeState(s).size();
  std::size_t need = size - base;
  std::size_t wide = need / 6;
  s.Output = std::string(wide, '<') + std::string(need - wide * 6, 'a');
  return s;
}

TEST(WriteState, LineBound) {
  State fits = StateOfSize(65535);
  ASSERT_FALSE(fits.Validate());
  base::MemoryWriter w;
  ASSERT_FALSE(WriteState(w, fits));
  ASSERT_EQ(w.bytes().size(), kMaxLineBytes);

  // What was written reads back as the same state.
  base::MemoryReader source(w.bytes());
  cspcarrier::BufferedReader in(source, 65536);
  base::Result<State> back = ReadState(&in);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, fits);

  State over = StateOfSize(65536);
  ASSERT_FALSE(over.Validate());
  base::MemoryWriter none;
  EXPECT_TRUE(base::Is(WriteState(none, over), ErrFrame));
  EXPECT_TRUE(none.bytes().empty());
}

// Takes at most `step` bytes a call, then behaves as `mode` says once `limit`
// bytes are in.
class StingyWriter : public base::Writer {
 public:
  enum Mode { kFine, kNoProgress, kTooMuch, kError };
  StingyWriter(std::size_t step, Mode mode, std::size_t limit)
      : step_(step), mode_(mode), limit_(limit) {}
  base::IOResult Write(base::ByteView data) override {
    if (out_.size() >= limit_) {
      switch (mode_) {
        case kNoProgress:
          return {0, base::Error()};
        case kTooMuch:
          return {static_cast<std::int64_t>(data.size() + 1), base::Error()};
        case kError:
          return {0, base::Error::New("pipe closed")};
        case kFine:
          break;
      }
    }
    std::size_t n = std::min(step_, data.size());
    out_.append(reinterpret_cast<const char*>(data.data()), n);
    return {static_cast<std::int64_t>(n), base::Error()};
  }
  const std::string& out() const { return out_; }

 private:
  std::size_t step_;
  Mode mode_;
  std::size_t limit_;
  std::string out_;
};

TEST(WriteState, RepeatsPartialWritesAndRefusesBrokenWriters) {
  StingyWriter slow(7, StingyWriter::kFine, 0);
  ASSERT_FALSE(WriteState(slow, VectorState()));
  EXPECT_EQ(slow.out(), ReadVector());

  for (StingyWriter::Mode mode :
       {StingyWriter::kNoProgress, StingyWriter::kTooMuch, StingyWriter::kError}) {
    StingyWriter broken(7, mode, 14);
    EXPECT_TRUE(base::Is(WriteState(broken, VectorState()), ErrFrame)) << mode;
  }
}

}  // namespace
}  // namespace companionwindow
