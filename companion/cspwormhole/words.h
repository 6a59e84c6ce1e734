// Mobile-style passwords and short display codes.
//
// Two word tables are built once, before first use, and never change:
//   - the usable mobile word list: the EFF large wordlist (7776 words) without
//     its four hyphenated entries, 7772 words in alphabetical order, "abacus"
//     first and "zoom" last, with a map from word to index;
//   - the PGP word list of the wormhole client: for each byte an even word and
//     an odd word, with maps from odd word to byte and even word to byte.
//
// A mobile-style password is a word, three digits and a word joined by "-"
// ("abacus-042-zoom"); people type it. A short display code replaces the five
// PGP words of a wormhole code ("7-adroitness-absurd-…") by three mobile words
// that carry the same 40 bits, so "7-abacus-quiet-zoom" can be read out; a
// code whose 40 bits are 7772³ or more has no short form.
//
// Everything here is safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace cspwormhole {

inline const base::FixedError ErrPasswordWordsUnavailable{"temporary password words unavailable"};
inline const base::FixedError ErrCodeFormat{"Wormhole code format is invalid"};
inline const base::FixedError ErrCodeUnknownWord{"Wormhole code contains an unknown word"};

// word[i], "-", n as three digits, "-", word[j] with i, n, j uniform draws
// (by rejection) from `random` in [0, 7772), [0, 1000), [0, 7772).
base::Result<std::string> NewMobileStylePassword(base::Random& random = base::SystemRandom());

// True for 9 to 64 bytes of the form word-ddd-word with both words in the
// usable list (exact, case-sensitive) and exactly three ASCII digits between.
bool IsMobileStylePassword(std::string_view text);

// True when `text` is 1 to 80 bytes and expands (ExpandDisplayCode).
bool ValidDisplayCode(std::string_view text);

// The wormhole code (nameplate and five PGP words, starting with an odd word)
// that a short display code stands for. Surrounding white space is trimmed and
// letters lower-cased first. Errors: ErrCodeFormat (not four parts or no valid
// nameplate), ErrCodeUnknownWord.
base::Result<std::string> ExpandDisplayCode(std::string_view code);

// The short display code of a wormhole code, or nullopt when it has none: not
// a nameplate and five words, a word not in its (odd/even) table, or 40 bits
// of 7772³ or more.
std::optional<std::string> ShortenWormholeCode(std::string_view code);

// The nameplate rule: 1 to 20 characters, a decimal number that fits in 64
// unsigned bits, no leading "0" except "0" itself.
bool ValidNameplate(std::string_view text);

}  // namespace cspwormhole
