#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "companion/accountsignin/form.h"
#include "companion/guilauncher/launcher.h"

namespace guilauncher {
namespace {

constexpr std::size_t kMaxAccountURL = 16384;
constexpr std::array<std::string_view, 9> kAccountParameters = {
    "client_id", "redirect_uri",   "response_type",         "scope",   "state",
    "nonce",     "code_challenge", "code_challenge_method", "dpop_jkt"};

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Printable ASCII with every "%" starting a two-digit escape.
bool cleanEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return isHex(c) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~' || c == '%';
  });
}

// authority = host [":" port], with no user information.
bool validAuthority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::size_t colon = authority.rfind(':');
  std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return false;
    host = authority.substr(0, colon);
  }
  return validHost(host);
}

}  // namespace

bool validAccountBrowserURL(std::string_view url) {
  if (url.empty() || url.size() > kMaxAccountURL || !cleanEscapes(url)) return false;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char& c : scheme) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    c = static_cast<char>(std::tolower(u));
  }
  if (scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  if (rest.find('#') != std::string_view::npos) return false;
  std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  if (!validAuthority(authority)) return false;
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return false;
  auto pairs = accountsignin::DecodeForm(rest.substr(question + 1));
  if (!pairs) return false;
  std::array<int, kAccountParameters.size()> seen{};
  for (const auto& [name, value] : *pairs) {
    auto it = std::find(kAccountParameters.begin(), kAccountParameters.end(), name);
    if (it == kAccountParameters.end() || value.empty()) return false;
    if (++seen[static_cast<std::size_t>(it - kAccountParameters.begin())] > 1) return false;
    if (name == "response_type" && value != "code") return false;
    if (name == "code_challenge_method" && value != "S256") return false;
  }
  return std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; });
}

base::Error OpenAccountBrowser(std::string_view url) {
  if (!validAccountBrowserURL(url)) return ErrAccountBrowserURLRejected;
  if (openLauncherPlatform(url)) return ErrAccountBrowserUnavailable;
  return base::Error();
}

base::Error OpenLauncher(std::string_view path) {
  if (base::Error err = openLauncherPlatform(path))
    return base::Wrap(err, "open local GUI launcher");
  return base::Error();
}

}  // namespace guilauncher
