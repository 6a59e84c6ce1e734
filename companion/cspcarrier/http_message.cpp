#include "companion/cspcarrier/http_message.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cctype>

namespace cspcarrier {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kReadChunk = 4096;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string_view> HTTPResponseHead::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields)
    if (EqualFold(n, name)) out.push_back(v);
  return out;
}

bool HeaderHasToken(const std::vector<std::string_view>& values, std::string_view token) {
  for (std::string_view value : values) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

base::Result<HTTPResponseHead> ReadHTTPResponseHead(base::Reader& r, std::size_t headLimit) {
  http::response_parser<http::empty_body> parser;
  parser.header_limit(std::uint32_t(std::min<std::size_t>(headLimit, UINT32_MAX)));
  parser.eager(false);
  base::Bytes pending;
  pending.reserve(kReadChunk);
  while (!parser.is_header_done()) {
    std::size_t used = pending.size();
    // Beast needs the unconsumed bytes again with the new ones; the buffer
    // never exceeds the head limit by more than one read.
    if (used > headLimit + kReadChunk) return base::Fail(ErrHTTPResponse);
    pending.resize(used + kReadChunk);
    base::IOResult got = r.Read(base::MutableByteView(pending).subspan(used));
    if (got.n < 0 || std::size_t(got.n) > kReadChunk) return base::Fail(ErrHTTPResponse);
    pending.resize(used + std::size_t(got.n));
    if (got.n == 0) {
      if (got.err && !base::Is(got.err, base::ErrEOF)) return base::Fail(got.err);
      if (got.err) return base::Fail(base::ErrUnexpectedEOF);
      continue;
    }
    boost::beast::error_code ec;
    std::size_t consumed = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec) return base::Fail(ErrHTTPResponse);
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(consumed));
    if (!parser.is_header_done() && got.err) {
      if (base::Is(got.err, base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(got.err);
    }
  }
  // Beast may hold back bytes of the head it has not consumed; after the head
  // is done, everything left in `pending` follows it.
  HTTPResponseHead head;
  const auto& msg = parser.get();
  head.status = msg.result_int();
  for (const auto& field : msg)
    head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  head.chunked = parser.chunked();
  if (auto length = parser.content_length()) head.contentLength = *length;
  head.rest = std::move(pending);
  return head;
}

}  // namespace cspcarrier
