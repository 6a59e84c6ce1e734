#include "companion/companionwindow/frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace companionwindow {
namespace {

State ValidState() {
  State s;
  s.Status = "Bereit";
  s.Account.SignedIn = true;
  s.Account.Choices = {{"1", "Privat", true}, {"2", "Firma", false}};
  s.Output = "line\n";
  return s;
}

TEST(StateValidate, ValidStatesPass) {
  EXPECT_FALSE(ValidState().Validate());
  State s = ValidState();
  s.Active = 1024;
  s.Output = std::string(32768, 'x');
  s.Media = MediaPermissions{"unknown", "allowed", "unknown", false};
  s.Startup = StartupPreference{true, false};
  EXPECT_FALSE(s.Validate());
  State unavailable;
  unavailable.Account.Unavailable = true;
  unavailable.Account.Status = "Konto nicht verfügbar";
  EXPECT_FALSE(unavailable.Validate());
}

TEST(StateValidate, BrokenRulesAreRefused) {
  const std::vector<std::pair<const char*, std::function<void(State&)>>> cases = {
      {"active 1025", [](State& s) { s.Active = 1025; }},
      {"active -1", [](State& s) { s.Active = -1; }},
      {"two selected", [](State& s) { s.Account.Choices[1].Selected = true; }},
      {"repeated index", [](State& s) { s.Account.Choices[1].Index = "1"; }},
      {"empty index", [](State& s) { s.Account.Choices[1].Index = ""; }},
      {"index over 64", [](State& s) { s.Account.Choices[1].Index = std::string(65, 'i'); }},
      {"65 choices",
       [](State& s) {
         s.Account.Choices.clear();
         for (int i = 0; i < 65; ++i) s.Account.Choices.push_back({std::to_string(i), "c", false});
       }},
      {"signed in and out", [](State& s) { s.Account.SignedOut = true; }},
      {"startup with unavailable account",
       [](State& s) {
         s.Account = AccountView{};
         s.Account.Unavailable = true;
         s.Startup = StartupPreference{};
       }},
      {"unavailable with a name",
       [](State& s) {
         s.Account = AccountView{};
         s.Account.Unavailable = true;
         s.Account.Name = "x";
       }},
      {"unavailable and busy",
       [](State& s) {
         s.Account = AccountView{};
         s.Account.Unavailable = true;
         s.Account.Busy = true;
       }},
      {"tab in status", [](State& s) { s.Status = "a\tb"; }},
      {"DEL in footer", [](State& s) { s.Footer = "a\x7f"; }},
      {"C1 control in label", [](State& s) { s.Account.Choices[0].Label = "a\xc2\x85"; }},
      {"status over 512", [](State& s) { s.Status = std::string(513, 's'); }},
      {"password over 128", [](State& s) { s.TemporaryPassword = std::string(129, 'p'); }},
      {"invalid UTF-8 in error", [](State& s) { s.Error = "\xc3("; }},
      {"output over 32768", [](State& s) { s.Output = std::string(32769, 'o'); }},
      {"NUL in output", [](State& s) { s.Output = std::string("a\0b", 3); }},
      {"media screen value",
       [](State& s) { s.Media = MediaPermissions{"maybe", "unknown", "unknown", false}; }},
      {"media audio allowed",
       [](State& s) { s.Media = MediaPermissions{"unknown", "unknown", "allowed", false}; }},
  };
  for (const auto& [name, breakIt] : cases) {
    State s = ValidState();
    breakIt(s);
    EXPECT_TRUE(base::Is(s.Validate(), ErrState)) << name;
  }
}

TEST(StateValidate, OutputTakesTabLineFeedAndCarriageReturn) {
  State s = ValidState();
  s.Output = "a\tb\r\nc";
  EXPECT_FALSE(s.Validate());
}

TEST(ActionValidate, Table) {
  struct Case {
    Action action;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{"key", false, "", "", "CTRL-C"}, true},
      {{"key", false, "", "", "Q"}, true},
      {{"key", false, "", "", "0"}, true},
      {{"key", false, "", "", "Y"}, true},
      {{"key", false, "", "", "q"}, false},
      {{"key", false, "", "", "B"}, false},
      {{"key", false, "", "", "ctrl-c"}, false},
      {{"key", false, "", "", ""}, false},
      {{"key", false, "", "", "QQ"}, false},
      {{"key", true, "", "", "Q"}, false},
      {{"key", false, "t", "", "Q"}, false},
      {{"stop", false, "", "", "Q"}, false},
      {{"stop", false, "", "", ""}, true},
      {{"login", true, "", "", ""}, true},
      {{"login", false, "t", "", ""}, false},
      {{"park", true, "", "", ""}, false},
      {{"context", false, "x", "", ""}, false},
      {{"context", false, "", "1", ""}, false},
      {{"context", false, "x", "1", ""}, true},
      {{"context", true, "x", "1", ""}, false},
      {{"context", false, std::string(257, 't'), "1", ""}, false},
      {{"context", false, "x", std::string(65, 'c'), ""}, false},
      {{"context", false, "a\tb", "1", ""}, false},
      {{"media-permissions-refresh", false, "", "", ""}, true},
      {{"restore-saved", false, "", "", ""}, true},
      {{"resume", false, "", "1", ""}, false},
      {{"Stop", false, "", "", ""}, false},
      {{"", false, "", "", ""}, false},
  };
  for (const Case& c : cases) {
    base::Error err = c.action.Validate();
    if (c.valid)
      EXPECT_FALSE(err) << c.action.Kind << " " << c.action.Key;
    else
      EXPECT_TRUE(base::Is(err, ErrAction)) << c.action.Kind << " " << c.action.Key;
  }
}

}  // namespace
}  // namespace companionwindow
