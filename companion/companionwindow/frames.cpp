#include "companion/companionwindow/frames.h"

#include <array>
#include <cstddef>
#include <set>

#include "base/utf8.h"

namespace companionwindow {
namespace {

bool ControlCharacter(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Valid UTF-8 of at most `maximum` bytes; control characters only where
// `allowLineControls` lets tab, line feed and carriage return through.
bool Checked(std::string_view value, std::size_t maximum, bool allowLineControls) {
  if (value.size() > maximum) return false;
  std::size_t pos = 0;
  while (pos < value.size()) {
    char32_t c = 0;
    if (!base::DecodeUTF8(value, pos, c)) return false;
    if (ControlCharacter(c) && !(allowLineControls && (c == '\t' || c == '\n' || c == '\r')))
      return false;
  }
  return true;
}

bool Text(std::string_view value, std::size_t maximum) { return Checked(value, maximum, false); }

constexpr std::size_t kOutputMaximum = 32768;
constexpr std::size_t kMaxChoices = 64;

bool ValidChoices(const std::vector<Choice>& choices) {
  if (choices.size() > kMaxChoices) return false;
  std::set<std::string_view> indices;
  int selected = 0;
  for (const Choice& choice : choices) {
    if (choice.Index.empty() || !Text(choice.Index, 64) || !Text(choice.Label, 512)) return false;
    if (!indices.insert(choice.Index).second) return false;
    if (choice.Selected && ++selected > 1) return false;
  }
  return true;
}

bool ValidAccount(const AccountView& a) {
  if (a.Unavailable &&
      (!a.Name.empty() || !a.Company.empty() || !a.Error.empty() || !a.Token.empty() ||
       a.SignedIn || a.SignedOut || a.Busy || a.Cancelable || !a.Choices.empty()))
    return false;
  if (a.SignedIn && a.SignedOut) return false;
  return Text(a.Status, 512) && Text(a.Name, 512) && Text(a.Company, 512) && Text(a.Error, 2048) &&
         Text(a.Token, 256) && ValidChoices(a.Choices);
}

// The kinds that carry nothing but themselves.
constexpr std::array<std::string_view, 12> kPlainKinds = {"park",
                                                          "stop",
                                                          "retry",
                                                          "cancel",
                                                          "logout",
                                                          "resume",
                                                          "restore-saved",
                                                          "identity-session",
                                                          "identity-persistent",
                                                          "media-input-settings",
                                                          "media-screen-settings",
                                                          "media-permissions-refresh"};

}  // namespace

bool MediaPermissions::Valid() const {
  auto state = [](std::string_view s) {
    return s == "allowed" || s == "required" || s == "unknown";
  };
  return state(Screen) && state(Input) && (Audio == "check-on-use" || Audio == "unknown");
}

base::Error State::Validate() const {
  bool ok = Text(Status, 512) && Text(Error, 2048) && Text(WormholeCode, 256) && Active >= 0 &&
            Active <= 1024 && Text(Activity, 512) && ValidAccount(Account) &&
            Checked(Output, kOutputMaximum, true) && Text(TemporaryPassword, 128) &&
            Text(Footer, 1024) && Text(Version, 256) && (!Media || Media->Valid()) &&
            !(Startup && Account.Unavailable);
  return ok ? base::Error() : ErrState;
}

bool ValidKey(std::string_view key) {
  if (key == "CTRL-C") return true;
  static constexpr std::string_view kKeys = "012ACDFHILMNOPQRUVXY";
  return key.size() == 1 && kKeys.find(key[0]) != std::string_view::npos;
}

base::Error Action::Validate() const {
  if (!Text(Token, 256) || !Text(Choice, 64)) return ErrAction;
  if (Kind != "key" && !Key.empty()) return ErrAction;
  bool ok = false;
  if (Kind == "key") {
    ok = !Remember && Token.empty() && Choice.empty() && ValidKey(Key);
  } else if (Kind == "login") {
    ok = Token.empty() && Choice.empty();
  } else if (Kind == "context") {
    ok = !Remember && !Token.empty() && !Choice.empty();
  } else {
    for (std::string_view kind : kPlainKinds)
      if (Kind == kind) ok = !Remember && Token.empty() && Choice.empty();
  }
  return ok ? base::Error() : ErrAction;
}

}  // namespace companionwindow
