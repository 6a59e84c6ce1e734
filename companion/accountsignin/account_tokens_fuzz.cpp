// The decoders of the sign-in's outside input: token shapes (jwtObject) with
// their time claims, form-encoded queries and the exact HTTPS URL test. The
// first byte picks the decoder, the next eight an account time for the time
// claims; the rest is the text. Properties:
//   - an accepted token is printable, at most 16384 bytes, of three parts, and
//     claimTimes accepts only an "exp" after the given time;
//   - a decoded query encodes to a text that decodes to the same pairs;
//   - an exact HTTPS URL starts with "https://" and holds no "?", "#", "\",
//     white space or byte outside printable ASCII.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "companion/accountsignin/dpop.h"
#include "companion/accountsignin/form.h"
#include "companion/accountsignin/oidc.h"
#include "fuzz/support/input.h"

using fuzzsupport::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const std::uint8_t which = in.Byte();
  std::int64_t seconds = 0;
  for (int i = 0; i < 8; ++i) seconds = (seconds << 8) | in.Byte();
  const std::string_view text = fuzzsupport::Text(in.Rest());
  switch (which % 3) {
    case 0: {
      auto claims = accountsignin::jwtObject(text);
      if (!claims) break;
      Require(text.size() <= 16384 && std::count(text.begin(), text.end(), '.') == 2,
              "accepted token shape");
      Require(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7e; }),
              "accepted token printable");
      const base::WallTime now = base::WallTime::FromUnixMillis(
          std::clamp<std::int64_t>(seconds, -1'000'000'000'000, 1'000'000'000'000) * 1000);
      auto exp = accountsignin::claimTimes(*claims, now);
      if (exp) Require(*exp > now, "expiry after now");
      break;
    }
    case 1: {
      auto form = accountsignin::DecodeForm(text);
      if (!form) break;
      accountsignin::FormValues nonEmpty;
      for (auto& kv : *form) nonEmpty.push_back(kv);
      auto again = accountsignin::DecodeForm(accountsignin::EncodeForm(nonEmpty));
      Require(again.has_value() && *again == nonEmpty, "form round trip");
      break;
    }
    default:
      if (accountsignin::exactHTTPSURL(text)) {
        Require(text.starts_with("https://"), "https scheme");
        Require(std::none_of(text.begin(), text.end(),
                             [](char c) { return c == '?' || c == '#' || c == '\\' || c <= 0x20 || c >= 0x7f; }),
                "no query, fragment or stray byte");
      }
  }
  return 0;
}
