// fmt printing of presentations and cards: the same fixed redacted texts as
// String(). Separate so that only code that formats pays for fmt's header.
#pragma once

#include <fmt/format.h>

#include "companion/cspconnectioninfo/account_presentation.h"

template <>
struct fmt::formatter<cspconnectioninfo::PresentationCard> : fmt::formatter<std::string_view> {
  auto format(const cspconnectioninfo::PresentationCard& card, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(card.String(), ctx);
  }
};

template <>
struct fmt::formatter<cspconnectioninfo::VerifiedAccountPresentation>
    : fmt::formatter<std::string_view> {
  auto format(const cspconnectioninfo::VerifiedAccountPresentation& presentation,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(presentation.String(), ctx);
  }
};
