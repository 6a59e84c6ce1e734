#include "companion/cmd/qs-companion/commandbase/receipt_directory.h"

#include <gtest/gtest.h>

#include "testkit/error_assert.h"

namespace commandbase {
namespace {

TEST(ReceiptDirectoryTest, IsTelvoraInTheHomeDownloads) {
  struct Case {
    std::string home;
    std::string want;  // empty: unavailable
  };
  const Case cases[] = {
      {"/home/example", "/home/example/Downloads/Telvora"},
      {"/home/example/", "/home/example/Downloads/Telvora"},
      {"/home//example/./x/..", "/home/example/Downloads/Telvora"},
      {"/", "/Downloads/Telvora"},
      {"", ""},
      {"home/example", ""},
  };
  for (const Case& c : cases) {
    auto got = productConnectionReceiptDirectoryOf(c.home);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.home;
      EXPECT_TRUE(testkit::IsError(got.error(), ErrDownloadsUnavailable)) << c.home;
    } else {
      ASSERT_TRUE(got) << c.home << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(*userDownloadsDirectoryOf("/home/example/"), "/home/example/Downloads");
}

TEST(ReceiptDirectoryTest, FollowsTheHomeOfTheEnvironment) {
  const char* old = std::getenv("HOME");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("HOME", "/home/example/", 1);
  auto got = productConnectionReceiptDirectory();
  if (old != nullptr)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "/home/example/Downloads/Telvora");
}

TEST(ReceiptDirectoryTest, SetsTheFolderOnTheRunConfiguration) {
  const cspsessionhosts::ProductRunConfig config;
  auto set = withProductConnectionReceiptDirectoryOf(config, "/home/example/");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->connectionReceiptDirectory, "/home/example/Downloads/Telvora");
  EXPECT_EQ(config.connectionReceiptDirectory, "");

  for (const std::string_view home : {"", "home/example"}) {
    auto refused = withProductConnectionReceiptDirectoryOf(config, home);
    ASSERT_FALSE(refused) << home;
    EXPECT_TRUE(testkit::IsError(refused.error(), ErrDownloadsUnavailable)) << home;
  }
}

}  // namespace
}  // namespace commandbase
