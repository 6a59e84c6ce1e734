// The statements a receipt signs and their JSON forms (inside the package).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/wall_time.h"
#include "companion/cspconnectionreceipt/receipt.h"

namespace cspconnectionreceipt::internal {

struct StartStatement {
  std::string ReceiptID;
  base::WallTime StartedAt;
  Endpoint Companion;
  Endpoint Controller;
  cspconnectionreceipt::Presentation Presentation;
  cspconnectionreceipt::GrantedRights GrantedRights;
};

struct EndStatement {
  std::string ReceiptID;
  base::WallTime EndedAt;
  std::string Reason;
  std::string SignedStartSHA256;
};

bool ValidEndpoint(const Endpoint& e);
// Every start rule: receipt id, start time, endpoints, presentation, rights.
bool ValidStart(const StartStatement& s);
bool KnownEndReason(std::string_view reason);

// Compact JSON of a statement, members in their table order; nullopt when a
// time has no text.
std::optional<std::string> StartJSON(const StartStatement& s);
std::optional<std::string> EndJSON(const EndStatement& s);

// Compact JSON (as the writer makes it) re-laid as indented JSON: each member
// on its own line, two spaces a level, one space after each colon.
std::string Indent(std::string_view compact);

// "YYYYMMDDTHHMMSS.mmmZ" of a non-zero time in years 1 to 9999.
std::optional<std::string> FileNameTime(base::WallTime t);

// Lower-case hexadecimal of exactly `bytes` bytes.
bool LowerHex(std::string_view text, std::size_t bytes);

}  // namespace cspconnectionreceipt::internal
