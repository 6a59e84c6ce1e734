// Pieces every agent guide is written with: the fixed placeholder and shell
// probe texts an agent's tooling matches, and the writers of the guide's
// line-feed-ended lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace productconsole::guidetext {

inline constexpr std::string_view kPlaceholderCommand = "THE_REQUESTED_COMMAND";
inline constexpr std::string_view kShellProbe = "echo QS_FRESH_AGENT_SHELL_OK";

inline void line(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\n');
}

// Two command forms, each on a line of its own.
inline void commandForms(std::string& out, std::string_view unixForm,
                         std::string_view windowsForm) {
  out.append("macOS/Linux: ").append(unixForm).push_back('\n');
  out.append("Windows PowerShell: ").append(windowsForm).push_back('\n');
}

inline void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace productconsole::guidetext
