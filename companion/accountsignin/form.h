// application/x-www-form-urlencoded text: the authorization request's query,
// the token request bodies and the callback's query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace accountsignin {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Encodes the pairs in the order given ("a=b&c=d"): unreserved characters as
// they are, space as "+", everything else as upper-case %XX.
std::string EncodeForm(const FormValues& values);

// Decodes a query or form body in order; nullopt for a malformed escape or a
// ";" (which some readers take as a separator). Empty pairs are skipped.
std::optional<FormValues> DecodeForm(std::string_view text);

}  // namespace accountsignin
