// The members of the mailbox's JSON messages and of the peer's decrypted
// phase bodies, read leniently: one object, string members (also in nested
// objects) by dotted name ("welcome.error", "answer.message_ack"), other
// values skipped, the last repeated member winning. Internal to the package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cspwormhole {

using FlatJSON = std::map<std::string, std::string, std::less<>>;

// nullopt when `text` is not one well-formed JSON object (at most 1 MiB).
std::optional<FlatJSON> ReadFlatJSON(std::string_view text);

// The value of `name`, or "" when absent.
std::string_view Member(const FlatJSON& m, std::string_view name);
bool HasMember(const FlatJSON& m, std::string_view name);

}  // namespace cspwormhole
