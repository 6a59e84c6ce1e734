#include "base/html.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EscapeHTML, EscapesTheFiveCharactersOnly) {
  EXPECT_EQ(EscapeHTML(""), "");
  EXPECT_EQ(EscapeHTML("a<b>&'\"c"), "a&lt;b&gt;&amp;&#39;&#34;c");
  EXPECT_EQ(EscapeHTML("&amp;"), "&amp;amp;");
  EXPECT_EQ(EscapeHTML("\xc3\xa9 / = `"), "\xc3\xa9 / = `");
}

}  // namespace
}  // namespace base
