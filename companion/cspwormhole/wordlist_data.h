// The embedded word tables that words.cpp derives its lookups from.
#pragma once

#include <array>
#include <string_view>

namespace cspwormhole::wordlist_data {

// The EFF large wordlist as one text, one word per line (7776 lines).
extern const std::string_view kEFFLargeWordlist;

// The PGP word list: for each byte value its even word (two syllables) and
// its odd word (three syllables), lower case.
struct PGPPair {
  std::string_view even;
  std::string_view odd;
};
extern const std::array<PGPPair, 256> kPGPWords;

}  // namespace cspwormhole::wordlist_data
