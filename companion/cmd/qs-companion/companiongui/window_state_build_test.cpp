#include "companion/cmd/qs-companion/companiongui/window_state_build.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "companion/cmd/qs-companion/companiongui/native_window.h"
#include "companion/companionwindow/frame_writer.h"
#include "testkit/error_assert.h"

namespace companiongui {
namespace {

TEST(nativeCustomerVersionLine, NamesTheBuildOrSaysItIsUnavailable) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(nativeCustomerVersionLine("0.1.0-development", "debug", commit),
            "Version 0.1.0-development · Build 0123456789ab · Entwicklung");
  EXPECT_EQ(nativeCustomerVersionLine("1.2.3", "release", commit),
            "Version 1.2.3 · Build 0123456789ab");
  for (std::string_view bad : {std::string_view(""), std::string_view(commit).substr(0, 39),
                               std::string_view("0123456789ABCDEF0123456789abcdef01234567"),
                               std::string_view("0123456789abcdef0123456789abcdef0123456g")}) {
    EXPECT_EQ(nativeCustomerVersionLine("0.1.0-development", "debug", bad),
              "Versionsinformation nicht verfügbar")
        << bad;
  }
}

TEST(nativeCustomerFooter, CountsHoursMinutesAndSeconds) {
  EXPECT_EQ(nativeCustomerFooter(3 * 3600 + 4 * 60 + 5, 2),
            "Laufzeit 03:04:05 · Aktive Verbindungen: 2");
  EXPECT_EQ(nativeCustomerFooter(-7, 0), "Laufzeit 00:00:00 · Aktive Verbindungen: 0");
}

TEST(withoutPositionMark, RemovesOnlyTheChoicesOwnMark) {
  EXPECT_EQ(withoutPositionMark("2 · Firma", 2), "Firma");
  EXPECT_EQ(withoutPositionMark("2 · Firma", 1), "2 · Firma");
  EXPECT_EQ(withoutPositionMark("1 · Privat", 1), "Privat");
  EXPECT_EQ(withoutPositionMark("12 · X", 1), "12 · X");
  EXPECT_EQ(withoutPositionMark("2 ·Firma", 2), "2 ·Firma");
}

TEST(fitNativeCustomerState, DropsTheOldestOutputUntilTheLineFits) {
  // Each "<" is written as six bytes, so 32768 of them alone overflow the
  // frame; the last character is a two-byte one so the kept part must start
  // on a character.
  companionwindow::State state;
  state.Status = "s";
  state.Output = "first" + std::string(32000, '<') + "\xc3\xa9" + std::string(700, '<') + "end";
  const std::string original = state.Output;
  fitNativeCustomerState(state);
  ASSERT_FALSE(state.Output.empty());
  EXPECT_LE(companionwindow::EncodeState(state).size() + 1, companionwindow::kMaxLineBytes);
  EXPECT_TRUE(original.ends_with(state.Output));
  EXPECT_TRUE(base::ValidUTF8(state.Output));
  EXPECT_EQ(state.Output.find("first"), std::string::npos);

  companionwindow::State small;
  small.Output = "kept";
  fitNativeCustomerState(small);
  EXPECT_EQ(small.Output, "kept");
}

TEST(customerGUI, RefusesBadArgumentsBeforeAnyWindow) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--security-relay", "auto"},
      {"--native-manifest", "/x/QS_NATIVE_RUNTIME.json", "extra"},
  };
  for (const auto& args : refused)
    EXPECT_ERROR(customerGUI(args, nullptr), ErrCustomerCanonicalOwner);
  // A manifest and no lease: still the owner refusal.
  const std::vector<std::string> noLease = {"--native-manifest", "/x/QS_NATIVE_RUNTIME.json"};
  EXPECT_ERROR(customerGUI(noLease, nullptr), ErrCustomerCanonicalOwner);
  const std::vector<std::string> unknown = {"--native-manifest", "/x/m.json", "--unknown"};
  base::Error err = customerGUI(unknown, nullptr);
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrCustomerCanonicalOwner));
}

}  // namespace
}  // namespace companiongui
