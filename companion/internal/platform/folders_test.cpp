#include "companion/internal/platform/folders.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Sets or unsets an environment variable for one scope.
class EnvironmentValue {
 public:
  EnvironmentValue(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentValue() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(DataHomeTest, FollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> dataHome;
    std::string home;
    std::string want;
  };
  const Case cases[] = {
      {"/x/data", "/h", "/x/data"},
      {"/x/data/", "/h", "/x/data"},  // a trailing "/" names the same folder
      {"/x/data//", "/h", "/x/data"},
      {"/", "/h", "/"},
      {"x/data", "/h", "/h/.local/share"},  // relative: ignored
      {"", "/h", "/h/.local/share"},
      {std::nullopt, "/h", "/h/.local/share"},
      {std::nullopt, "/h/", "/h/.local/share"},
  };
  for (const Case& c : cases) {
    EnvironmentValue data("XDG_DATA_HOME", c.dataHome);
    EnvironmentValue home("HOME", c.home);
    auto got = DataHome();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << (c.dataHome ? *c.dataHome : "(unset)") << " " << c.home;
  }
}

TEST(CacheHomeTest, FollowsTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> cacheHome;
    std::string home;
    std::string want;
  };
  const Case cases[] = {
      {"/x/cache", "/h", "/x/cache"}, {"/x/cache/", "/h", "/x/cache"},
      {"x/cache", "/h", "/h/.cache"},  // relative: ignored
      {"", "/h", "/h/.cache"},        {std::nullopt, "/h/", "/h/.cache"},
  };
  for (const Case& c : cases) {
    EnvironmentValue cache("XDG_CACHE_HOME", c.cacheHome);
    EnvironmentValue home("HOME", c.home);
    auto got = CacheHome();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << (c.cacheHome ? *c.cacheHome : "(unset)") << " " << c.home;
  }
}

}  // namespace
}  // namespace platform
