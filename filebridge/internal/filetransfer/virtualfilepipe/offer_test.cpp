#include "filebridge/internal/filetransfer/virtualfilepipe/offer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "filebridge/internal/filetransfer/service_json.h"
#include "testkit/error_assert.h"

namespace virtualfilepipe {
namespace {

// Items nested as deep as the reader allows, a long name at the bottom: one
// answer just under the 1 MiB response limit.
std::string NestedOffer(int depth, std::size_t nameBytes) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"id":"level","items":[)";
  text += R"({"id":"bottom","name":")" + std::string(nameBytes, 'n') + R"("})";
  for (int i = 0; i < depth; ++i) text += "]}";
  return text;
}

TEST(ClipboardOffer, NestedItemsDecode) {
  auto value = ASSERT_VALUE(base::ReadClassicJSON(NestedOffer(3, 4)));
  ClipboardOffer offer = ASSERT_VALUE(DecodeClipboardOffer(value));
  ASSERT_EQ(offer.BoundItems().size(), 1u);
  EXPECT_EQ(offer.Items[0].Items[0].Items[0].Name, "nnnn");
  EXPECT_EQ(offer.Items[0].Items[0].Items[0].ID, "bottom");

  ClipboardOffer single = ASSERT_VALUE(DecodeClipboardOffer(base::ClassicValue()));
  EXPECT_EQ(single.BoundItems().size(), 1u);
  auto wrongKind = DecodeClipboardOffer(base::ClassicValue::String("x"));
  ASSERT_FALSE(wrongKind);
  EXPECT_TRUE(base::Is(wrongKind.error(), filetransfer::ErrServiceJSON)) << wrongKind.error();
}

// Decodes `text` and ends the process with 0 when the decoding grew the
// resident set by less than 64 MiB, else 1.
[[noreturn]] void DecodeWithinMemory(const std::string& text) {
  auto value = base::ReadClassicJSON(text);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto offer = DecodeClipboardOffer(*value);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::exit(offer && after.ru_maxrss - before.ru_maxrss < 64 * 1024 ? 0 : 1);  // KiB
}

// The decoder reads the value in place: deep nesting must not cost a copy of
// the remaining subtree per level (about 500 MiB for this answer).
TEST(ClipboardOffer, DeepNestingCostsNoCopyPerLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string text = NestedOffer(495, 1000000);
  ASSERT_LT(text.size(), std::size_t(1048576));
  EXPECT_EXIT(DecodeWithinMemory(text), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace virtualfilepipe
