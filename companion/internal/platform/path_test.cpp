#include "companion/internal/platform/path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/error_assert.h"

namespace platform {
namespace {

TEST(PathTest, CleanPathRemovesDotsAndDoubledSeparators) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},         {"//", "/"},          {"/a/b", "/a/b"},
      {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"},   {"/a/b/..", "/a"},
      {"/..", "/"},       {"/a/../../b", "/b"}, {"/a/b/../c/.", "/a/c"},
      {"a/b", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(PathTest, AbsoluteCleanJoinsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto abs = AbsoluteClean("x/./y/../z");
  ASSERT_TRUE(abs) << abs.error();
  EXPECT_EQ(*abs, CleanPath(std::string(cwd) + "/x/z"));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(AbsoluteClean("")), ErrPathNotAbsolutable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(AbsoluteClean(std::string_view("/a\0b", 4))),
                       ErrPathNotAbsolutable));
}

TEST(PathTest, ElementsAndNames) {
  EXPECT_EQ(LastWrittenElement("/a/b/.."), "..");
  EXPECT_EQ(LastWrittenElement("/a/b/"), "b");
  EXPECT_EQ(LastWrittenElement("."), ".");
  EXPECT_EQ(ParentPath("/a/b"), "/a");
  EXPECT_EQ(ParentPath("/a"), "/");
  EXPECT_EQ(BaseName("/a/b"), "b");
  EXPECT_EQ(PathElements("/a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(PathElements("/").empty());
}

}  // namespace
}  // namespace platform
