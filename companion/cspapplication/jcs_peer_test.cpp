// RFC 8785 against outside references: the RFC's own examples and table, and
// tools/jcs-peer (the npm canonicalize package, the RFC's reference
// implementation, and Node's JSON.stringify number form) over random inputs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "companion/cspapplication/json.h"
#include "testkit/error_assert.h"
#include "testkit/npm_peer.h"

namespace cspapplication {
namespace {

const std::string kTestdata = std::string(QS_SOURCE_ROOT) + "/companion/cspapplication/testdata/";
const std::string kPeer = std::string(QS_SOURCE_ROOT) + "/tools/jcs-peer/peer.js";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double FromBits(std::string_view hex) {
  std::uint64_t bits = std::stoull(std::string(hex), nullptr, 16);
  return std::bit_cast<double>(bits);
}

std::string FromHexText(std::string_view hex) {
  std::optional<base::Bytes> bytes = base::FromHex(hex);
  return bytes ? std::string(base::AsString(*bytes)) : std::string();
}

// The peer's output lines, split at their one space.
std::vector<std::pair<std::string, std::string>> RunPeer(const std::string& args) {
  std::vector<std::pair<std::string, std::string>> lines;
  FILE* out = ::popen(("node " + kPeer + " " + args).c_str(), "r");
  if (!out) return lines;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t n;
  while ((n = ::getline(&line, &capacity, out)) > 0) {
    std::string_view text(line, static_cast<std::size_t>(n));
    if (text.back() == '\n') text.remove_suffix(1);
    std::size_t space = text.find(' ');
    if (space == std::string_view::npos) continue;
    lines.emplace_back(text.substr(0, space), text.substr(space + 1));
  }
  std::free(line);
  EXPECT_EQ(::pclose(out), 0) << "peer " << args;
  return lines;
}

TEST(RFC8785, NumberTable) {
  std::istringstream table(ReadFile(kTestdata + "rfc8785_numbers.txt"));
  int rows = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t space = line.find(' ');
    EXPECT_EQ(numberToJCS(FromBits(line.substr(0, space))), line.substr(space + 1)) << line;
    ++rows;
  }
  EXPECT_EQ(rows, 24);
}

TEST(RFC8785, Examples) {
  for (const char* name : {"rfc8785_values", "rfc8785_sorting"}) {
    base::Result<std::string> got = CanonicalizeArguments(ReadFile(kTestdata + name + ".json"));
    ASSERT_TRUE(got) << got.error() << " " << name;
    EXPECT_EQ(*got, ReadFile(kTestdata + name + ".canonical")) << name;
  }
}

TEST(RFC8785Peer, NumbersMatchNode) {
  TESTKIT_REQUIRE_NPM_PEER("jcs-peer", "canonicalize");
  auto lines = RunPeer("numbers 120000 8785");
  ASSERT_EQ(lines.size(), 120000u);
  int mismatches = 0;
  for (const auto& [bits, text] : lines) {
    double value = FromBits(bits);
    std::string ours = numberToJCS(value);
    // Our reader reads Node's text back to the same double.
    base::Result<jsonValue> back = parseJSON(text);
    bool same = ours == text && back && back->number == value;
    if (!same && ++mismatches <= 10)
      ADD_FAILURE() << bits << ": node " << text << ", ours " << ours;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(RFC8785Peer, ObjectsMatchCanonicalize) {
  TESTKIT_REQUIRE_NPM_PEER("jcs-peer", "canonicalize");
  auto lines = RunPeer("objects 4000 8785");
  ASSERT_EQ(lines.size(), 4000u);
  int mismatches = 0;
  for (const auto& [input, want] : lines) {
    std::string text = FromHexText(input);
    base::Result<std::string> ours = CanonicalizeArguments(text);
    bool same = ours && *ours == FromHexText(want);
    if (!same && ++mismatches <= 5) {
      ADD_FAILURE() << "input " << text.substr(0, 200) << "\n"
                    << (ours ? "ours " + ours->substr(0, 200) : ours.error().Message());
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace cspapplication
