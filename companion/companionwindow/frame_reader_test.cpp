#include "companion/companionwindow/frame_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/io.h"
#include "companion/cspcarrier/buffered_reader.h"

namespace companionwindow {
namespace {

// The outcome of reading `bytes` as one frame: "ok", "eof" or the error text.
template <typename Read>
std::string Outcome(const std::string& bytes, Read read) {
  base::MemoryReader source(base::AsBytes(bytes));
  cspcarrier::BufferedReader in(source, 65536);
  auto result = read(&in);
  if (result) return "ok";
  if (base::Is(result.error(), base::ErrEOF)) return "eof";
  return std::string(result.error().Message());
}

std::string ActionOutcome(const std::string& bytes) { return Outcome(bytes, ReadAction); }
std::string StateOutcome(const std::string& bytes) { return Outcome(bytes, ReadState); }

const std::string kFrame = "invalid companion window frame";
const std::string kAction = "invalid companion window action";
const std::string kStateError = "invalid companion window state";

struct Case {
  std::string line;
  std::string expected;
};

TEST(ReadAction, LineFraming) {
  std::string stop = R"({"kind":"stop"})";
  const std::vector<Case> cases = {
      {stop + std::string(65535 - stop.size(), ' ') + "\n", "ok"},
      {stop + std::string(65536 - stop.size(), ' ') + "\n", kFrame},
      {stop + std::string(65536 - stop.size(), ' '), kFrame},
      {stop + "\r\n", "ok"},
      {"", "eof"},
      {stop, kFrame},
      {"{\"kind\":", kFrame},
      {"\n", kFrame},
      {"\xef\xbb\xbf" + stop + "\n", kFrame},
      {"{\"kind\":\"st\xff\"}\n", kFrame},
      {"{\"kind\":\"\\u00e9\"}\n", kAction},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ActionOutcome(c.line), c.expected)
        << c.line.substr(0, 80) << " (" << c.line.size() << " bytes)";
}

TEST(ReadAction, ReadsOneLineAndLeavesTheNext) {
  std::string two = "{\"kind\":\"login\",\"remember\":true}\n{\"kind\":\"key\",\"key\":\"Q\"}\n";
  base::MemoryReader source(base::AsBytes(two));
  cspcarrier::BufferedReader in(source, 65536);
  base::Result<Action> first = ReadAction(&in);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (Action{"login", true, "", "", ""}));
  EXPECT_EQ(in.Buffered(), two.size() - two.find('\n') - 1);
  base::Result<Action> second = ReadAction(&in);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (Action{"key", false, "", "", "Q"}));
  base::Result<Action> end = ReadAction(&in);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));
}

// Hands out `bytes` once, then answers every further read with `after`,
// noting that it was asked.
class ScriptedSource : public base::Reader {
 public:
  ScriptedSource(std::string bytes, base::Error after) : bytes_(std::move(bytes)), after_(after) {}
  base::IOResult Read(base::MutableByteView buf) override {
    if (offset_ == bytes_.size()) {
      askedBeyond = true;
      return {0, after_};
    }
    std::size_t n = std::min(buf.size(), bytes_.size() - offset_);
    std::copy_n(bytes_.data() + offset_, n, reinterpret_cast<char*>(buf.data()));
    offset_ += n;
    return {static_cast<std::int64_t>(n), {}};
  }
  bool askedBeyond = false;

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  base::Error after_;
};

const base::Error kBroken = base::Error::Fixed("broken pipe for the test");

TEST(ReadAction, TheSixtyFiveThousandFiveHundredThirtySixthByteEndsTheLine) {
  // 65536 bytes without a line feed, from a stream that has more to come: the
  // reader refuses on that byte and asks for no further one.
  ScriptedSource source("{" + std::string(65535, ' '), kBroken);
  cspcarrier::BufferedReader in(source, 1);
  base::Result<Action> result = ReadAction(&in);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), ErrFrame));
  EXPECT_FALSE(source.askedBeyond);
}

TEST(ReadAction, ReadErrorsAreFrameErrorsAtAndInsideALine) {
  for (const std::string& before : {std::string(), std::string(R"({"kind":)")}) {
    ScriptedSource source(before, kBroken);
    cspcarrier::BufferedReader in(source, 65536);
    base::Result<Action> result = ReadAction(&in);
    ASSERT_FALSE(result.has_value()) << before;
    EXPECT_TRUE(base::Is(result.error(), ErrFrame)) << before;
    EXPECT_FALSE(base::Is(result.error(), base::ErrEOF)) << before;
    EXPECT_TRUE(source.askedBeyond) << before;
  }
}

TEST(ReadAction, WithoutAReaderTheFrameFails) {
  EXPECT_TRUE(base::Is(ReadAction(nullptr).error(), ErrFrame));
  EXPECT_TRUE(base::Is(ReadState(nullptr).error(), ErrFrame));
}

TEST(ReadAction, Grammar) {
  const std::vector<Case> cases = {
      {R"({"kind":"key","key":"CTRL-C"})", "ok"},
      {R"({"kind":"key","key":"Q"})", "ok"},
      {R"({"kind":"login","remember":true})", "ok"},
      {R"( { "kind" : "context" , "token" : "x" , "choice" : "1" } )", "ok"},
      {R"({"kind":"key","key":"q"})", kAction},
      {R"({"kind":"key","key":"B"})", kAction},
      {R"({"kind":"stop","key":"Q"})", kAction},
      {R"({"kind":"park","remember":true})", kAction},
      {R"({"kind":"context","token":"x"})", kAction},
      {R"({})", kAction},
      {R"(["kind","stop"])", kFrame},
      {R"("stop")", kFrame},
      {R"(1)", kFrame},
      {R"(null)", kFrame},
      {R"({"kind":null})", kFrame},
      {R"({"kind":"stop","token":null})", kFrame},
      {R"({"kind":"stop","kind":"stop"})", kFrame},
      {R"({"kind":"stop","k\u0069nd":"stop"})", kFrame},
      {R"({"kind":"stop","extra":1})", kFrame},
      {R"({"Kind":"stop"})", kFrame},
      {R"({"kind":"stop"}{"kind":"stop"})", kFrame},
      {R"({"kind":"stop"} 1)", kFrame},
      {R"({"kind":"stop"},)", kFrame},
      {R"({"kind":"stop",})", kFrame},
      {R"({"kind":"stop","remember":1})", kFrame},
      {R"({"kind":"stop","remember":"false"})", kFrame},
      {R"({"kind":1})", kFrame},
      {R"({"kind":["stop"]})", kFrame},
      {R"({"kind":{}})", kFrame},
      {R"({"kind":{"kind":"stop"}})", kFrame},
      {R"({"kind":"st\u0000op"})", kAction},
      {R"({"kind":"stop","token":"\ud800"})", kFrame},
      {"{\"kind\":\"st\top\"}", kFrame},
  };
  for (const Case& c : cases) EXPECT_EQ(ActionOutcome(c.line + "\n"), c.expected) << c.line;
}

// A valid state with every member, as the writer emits it.
const std::string kAccount =
    R"("account":{"unavailable":false,"status":"","name":"","company":"","error":"","token":"",)"
    R"("signed_in":true,"signed_out":false,"busy":false,"cancelable":false,"choices":[)"
    R"({"index":"1","label":"Privat","selected":true},{"index":"2","label":"Firma","selected":false}]})";

std::string StateLine(const std::string& status, const std::string& account,
                      const std::string& tail) {
  return R"({"status":)" + status + R"(,"error":"","wormhole_code":"","active":1,"parked":false,)" +
         account + R"(,"show_sequence":2,"output":"a\tb","temporary_password":"","footer":"")" +
         tail + "}";
}

TEST(ReadState, Grammar) {
  std::string startup =
      R"(,"startup":{"persistent_identity":true,"next_persistent_identity":false})";
  std::string unavailable = R"("account":{"unavailable":true,"status":"x","choices":[]})";
  const std::vector<Case> cases = {
      {StateLine(R"("Bereit")", kAccount, ""), "ok"},
      {StateLine(R"("Bereit")", kAccount, startup), "ok"},
      {StateLine(
           R"("Bereit")", kAccount,
           R"(,"media_permissions":{"screen":"allowed","input":"unknown","audio":"unknown","busy":false})"),
       "ok"},
      {R"({"status":"nur dies"})", "ok"},
      {StateLine(R"("Bereit")", unavailable, ""), "ok"},
      // Structure.
      {StateLine(R"("Bereit")", kAccount, R"(,"startup":{"persistent_identity":true})"), kFrame},
      {StateLine(
           R"("Bereit")", kAccount,
           R"(,"startup":{"persistent_identity":true,"next_persistent_identity":false,"x":1})"),
       kFrame},
      {StateLine(R"("Bereit")", kAccount, R"(,"version":null)"), kFrame},
      {StateLine(R"("Bereit")", kAccount, R"(,"media_permissions":null)"), kFrame},
      {StateLine(R"("Bereit")", kAccount, R"(,"footer":"")"), kFrame},
      {StateLine(R"("Bereit")", kAccount, R"(,"unknown":"")"), kFrame},
      {StateLine(R"("Bereit")", kAccount, R"(,"name":"")"), kFrame},
      {StateLine(R"({"a":1})", kAccount, ""), kFrame},
      {StateLine(R"({})", kAccount, ""), kFrame},
      {StateLine(R"([])", kAccount, ""), kFrame},
      {StateLine(R"("Bereit")", kAccount, R"(,"active":"1")"), kFrame},
      {R"({"active":"1"})", kFrame},
      {R"({"active":1.5})", kFrame},
      {R"({"active":1e2})", kFrame},
      {R"({"active":01})", kFrame},
      {R"({"show_sequence":-1})", kFrame},
      {R"({"show_sequence":18446744073709551616})", kFrame},
      {R"({"account":{"choices":[{"index":"1","label":"a","selected":true,"index":"2"}]}})",
       kFrame},
      {R"({"account":{"choices":[{"index":"1","extra":1}]}})", kFrame},
      {R"({"account":{"choices":[["index"]]}})", kFrame},
      {R"({"account":{"choices":{"index":"1"}}})", kFrame},
      {R"({"account":[]})", kFrame},
      {R"({"status":"","status":""})", kFrame},
      {R"({"status":"")", kFrame},
      {R"({"status":""} [])", kFrame},
      {R"([{"status":""}])", kFrame},
      {R"(true)", kFrame},
      // Rules of the record.
      {StateLine(R"("a\tb")", kAccount, ""), kStateError},
      {R"({"active":1025})", kStateError},
      {R"({"active":-1})", kStateError},
      {R"({"account":{"signed_in":true,"signed_out":true}})", kStateError},
      {R"({"account":{"choices":[{"index":"1","selected":true},{"index":"2","selected":true}]}})",
       kStateError},
      {R"({"account":{"choices":[{"index":"1"},{"index":"1"}]}})", kStateError},
      {StateLine(R"("Bereit")", unavailable, startup), kStateError},
  };
  for (const Case& c : cases) EXPECT_EQ(StateOutcome(c.line + "\n"), c.expected) << c.line;
}

TEST(ReadState, SixtyFiveChoicesAreRefused) {
  auto choices = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i)
      list += (i ? "," : "") + std::string(R"({"index":")") + std::to_string(i) +
              R"(","label":"","selected":false})";
    return R"({"account":{"choices":[)" + list + "]}}\n";
  };
  EXPECT_EQ(StateOutcome(choices(64)), "ok");
  EXPECT_EQ(StateOutcome(choices(65)), kStateError);
  // Far more choices than any value budget of a shared reader would allow:
  // still a line that fits, so the state's rule refuses it, not the framing.
  EXPECT_EQ(StateOutcome(choices(700)), kStateError);
}

TEST(UniqueObject, DepthBound) {
  // The innermost value at depth 8 passes the token pass (the decode refuses it
  // later as a type mismatch); one level deeper does not.
  EXPECT_TRUE(UniqueObject(R"({"status":[[[[[[[1]]]]]]]})", Grammar::kState));
  EXPECT_FALSE(UniqueObject(R"({"status":[[[[[[[[1]]]]]]]]})", Grammar::kState));
  EXPECT_TRUE(UniqueObject(R"({"status":{}})", Grammar::kState));
  EXPECT_FALSE(UniqueObject(R"({"status":{"a":1}})", Grammar::kState));
  EXPECT_FALSE(UniqueObject(R"({"status":""} )"
                            "\n"
                            R"({})",
                            Grammar::kState));
}

TEST(Field, NamesAreExactAndKindsNest) {
  EXPECT_EQ(Field(Grammar::kState, "account"), Grammar::kAccount);
  EXPECT_EQ(Field(Grammar::kAccount, "choices"), Grammar::kChoice);
  EXPECT_EQ(Field(Grammar::kState, "startup"), Grammar::kStartup);
  EXPECT_EQ(Field(Grammar::kState, "output"), Grammar::kNone);
  EXPECT_EQ(Field(Grammar::kState, "Output"), std::nullopt);
  EXPECT_EQ(Field(Grammar::kAction, "status"), std::nullopt);
  EXPECT_EQ(Field(Grammar::kNone, "status"), std::nullopt);
}

}  // namespace
}  // namespace companionwindow
