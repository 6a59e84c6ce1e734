// fmt printing of cards and notices: the same fixed redacted texts as
// String(). Separate so that only code that formats pays for fmt's header.
// (fmt refuses to format a pointer to a card at compile time.)
#pragma once

#include <fmt/format.h>

#include <optional>

#include "companion/csplocalaccess/presentation_card.h"

template <>
struct fmt::formatter<csplocalaccess::PresentationCard> : fmt::formatter<std::string_view> {
  auto format(const csplocalaccess::PresentationCard& card, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(card.String(), ctx);
  }
};

template <>
struct fmt::formatter<std::optional<csplocalaccess::PresentationCard>>
    : fmt::formatter<std::string_view> {
  auto format(const std::optional<csplocalaccess::PresentationCard>& card,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        card ? card->String() : std::string("(no card)"), ctx);
  }
};

template <>
struct fmt::formatter<csplocalaccess::PresentationNotice> : fmt::formatter<std::string_view> {
  auto format(const csplocalaccess::PresentationNotice& notice, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(notice.String(), ctx);
  }
};
