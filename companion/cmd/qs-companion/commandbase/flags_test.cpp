#include "companion/cmd/qs-companion/commandbase/flags.h"

#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace commandbase {
namespace {

TEST(FlagSetTest, ParsesTheCommonForms) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool flag;
    std::vector<std::string> rest;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {{}, "", false, {}, ""},
      {{"-name", "v"}, "v", false, {}, ""},
      {{"--name", "v"}, "v", false, {}, ""},
      {{"-name=v"}, "v", false, {}, ""},
      {{"--name=v=w"}, "v=w", false, {}, ""},
      {{"--name="}, "", false, {}, ""},
      {{"-on"}, "", true, {}, ""},
      {{"--on=false"}, "", false, {}, ""},
      {{"-on=1", "-name", "-x"}, "-x", true, {}, ""},  // a value may begin with "-"
      {{"-on", "rest", "-name", "v"}, "", true, {"rest", "-name", "v"}, ""},
      {{"--", "-name", "v"}, "", false, {"-name", "v"}, ""},
      {{"-", "-on"}, "", false, {"-", "-on"}, ""},
      {{"-other"}, "", false, {}, "flag provided but not defined: -other"},
      {{"-name"}, "", false, {}, "flag needs an argument: -name"},
      {{"-on=maybe"}, "", false, {}, "invalid boolean value \"maybe\" for -on: parse error"},
      {{"---name", "v"}, "", false, {}, "bad flag syntax: ---name"},
      {{"-=v"}, "", false, {}, "bad flag syntax: -=v"},
      {{"-h"}, "", false, {}, "flag: help requested"},
      {{"--help"}, "", false, {}, "flag: help requested"},
      {{"-port", "x1"}, "", false, {}, "invalid value \"x1\" for flag -port: parse error"},
      {{"-port="}, "", false, {}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "1x"}, "", false, {}, "invalid value \"1x\" for flag -port: parse error"},
      {{"-port", "--5"}, "", false, {}, "invalid value \"--5\" for flag -port: parse error"},
      {{"-port", "0x"}, "", false, {}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       "",
       false,
       {},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
  };
  for (const Case& c : cases) {
    std::string text = "unset";
    bool flag = true;
    long port = 0;
    FlagSet flags("test", nullptr);
    flags.String("name", &text, "", "a text");
    flags.Bool("on", &flag, false, "a switch");
    flags.Int("port", &port, 47641, "a port");
    base::Error err = flags.Parse(c.args);
    const std::string where = c.args.empty() ? "(none)" : c.args[0];
    if (c.error.empty()) {
      ASSERT_FALSE(err) << where << ": " << err;
      EXPECT_EQ(text, c.text) << where;
      EXPECT_EQ(flag, c.flag) << where;
      EXPECT_EQ(std::vector<std::string>(flags.Args().begin(), flags.Args().end()), c.rest)
          << where;
    } else {
      ASSERT_TRUE(err) << where;
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_TRUE(base::Is(err, c.error == "flag: help requested" ? ErrHelp : ErrFlagParse));
    }
  }
}

TEST(FlagSetTest, ParsesIntegersInTheirSourceForms) {
  const std::pair<std::string, long> cases[] = {
      {"47641", 47641}, {"+8", 8},    {"-8", -8},
      {"0", 0},         {"0x1F", 31}, {"0o17", 15},
      {"017", 15},      {"0b101", 5}, {"-9223372036854775808", std::numeric_limits<long>::min()},
  };
  for (const auto& [text, value] : cases) {
    long port = 1;
    FlagSet flags("test", nullptr);
    flags.Int("port", &port, 47641, "a port");
    base::Error err = flags.Parse(std::vector<std::string>{"-port=" + text});
    ASSERT_FALSE(err) << text << ": " << err;
    EXPECT_EQ(port, value) << text;
  }
  long untouched = 0;
  FlagSet defaults("test", nullptr);
  defaults.Int("port", &untouched, 47641, "a port");
  EXPECT_FALSE(defaults.Parse(std::vector<std::string>{}));
  EXPECT_EQ(untouched, 47641);
}

TEST(FlagSetTest, WritesUsageOnlyWhereAsked) {
  std::ostringstream out;
  std::string text;
  FlagSet flags("registry-time", &out);
  long port = 0;
  flags.String("native-manifest", &text, "", "hash-bound native package manifest");
  flags.Int("port", &port, 47641, "a port");
  EXPECT_TRUE(flags.Parse(std::vector<std::string>{"-x"}));
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -x\n"
            "Usage of registry-time:\n"
            "  -native-manifest string\n"
            "    \thash-bound native package manifest\n"
            "  -port int\n"
            "    \ta port (default 47641)\n");

  FlagSet quiet("console", nullptr);
  quiet.String("native-manifest", &text, "", "hash-bound bundled native runtime manifest");
  EXPECT_TRUE(quiet.Parse(std::vector<std::string>{"-x"}));  // and nothing to write to
}

}  // namespace
}  // namespace commandbase
