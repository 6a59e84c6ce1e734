// The HTTP connection server's request parser (see http_request_parser.h):
// Beast's request parser over a body that grows with what arrives, and the
// rules of a request head's framing and Host.
#include "companion/rawendpoint/http_request_parser.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include "companion/rawendpoint/http_server_internal.h"

namespace rawendpoint::http_internal {
namespace {

namespace http = boost::beast::http;

// A body held in a WipedString that grows with what arrives. Beast's string
// body reserves the declared length up front; a reply handler's body has no
// limit of the layer's (its handler reads only as far as it bounds it), so
// a declared length must never size an allocation.
struct WipedBody {
  using value_type = WipedString;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};
using BeastParser = http::request_parser<WipedBody, WipingAllocator<char>>;

// The members of every `name` field's comma-separated list, in order,
// lower-cased and without parameters; empty members are skipped.
std::vector<std::string> ListMembers(const BeastParser& parser, http::field name) {
  std::vector<std::string> members;
  auto [first, last] = parser.get().equal_range(name);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      item = item.substr(0, item.find(';'));
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      std::string member(item);
      for (char& c : member) c = char(std::tolower(static_cast<unsigned char>(c)));
      members.push_back(std::move(member));
    }
  }
  return members;
}

// The status that refuses a complete request head, or 0. The framing must
// be one we read the same way as the client wrote it: a transfer coding
// list ends in exactly one "chunked" (any other body would be read as the
// next request), is not mixed with Content-Length and is not in an
// HTTP/1.0 request; a coding before "chunked" is refused with 501 (Not
// Implemented). An HTTP/1.1 request carries exactly one valid Host.
unsigned HeadRefusal(const BeastParser& parser) {
  const auto& message = parser.get();
  if (message.find(http::field::transfer_encoding) != message.end()) {
    std::vector<std::string> codings = ListMembers(parser, http::field::transfer_encoding);
    if (codings.empty() || codings.back() != "chunked" || !parser.chunked() ||
        message.version() < 11 || message.find(http::field::content_length) != message.end() ||
        std::count(codings.begin(), codings.end(), "chunked") != 1)
      return 400;
    if (codings.size() > 1) return 501;
  }
  auto hosts = message.equal_range(http::field::host);
  std::size_t count = std::size_t(std::distance(hosts.first, hosts.second));
  if (count > 1 || (count == 0 && message.version() >= 11)) return 400;
  if (count == 1 && !IsHostValue(hosts.first->value())) return 400;
  return 0;
}

// An HTTP/1.1 client that asked for "100-continue" and has sent none of the
// body yet is waiting to be told to send it.
bool AwaitsContinue(const BeastParser& parser, bool bodyArrived) {
  if (parser.is_done() || bodyArrived || parser.get().version() < 11) return false;
  auto expected = ListMembers(parser, http::field::expect);
  return std::find(expected.begin(), expected.end(), "100-continue") != expected.end();
}

Request RequestOf(const BeastParser& parser, const cspcarrier::Conn& conn) {
  const auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message)
    request.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.remote = conn.RemoteAddr();
  return request;
}

}  // namespace

struct RequestParser::Impl {
  // The parser holds a short body and field text in place: wiped with it.
  static void operator delete(void* p, std::size_t n) {
    base::Wipe(base::MutableByteView(static_cast<std::uint8_t*>(p), n));
    ::operator delete(p);
  }
  BeastParser parser;
};

RequestParser::RequestParser(bool bodyLimited) : impl_(new Impl) {
  BeastParser& parser = impl_->parser;
  parser.header_limit(kHeaderLimit);
  if (bodyLimited)
    parser.body_limit(kBodyLimit);
  else
    parser.body_limit(boost::none);
}

RequestParser::~RequestParser() = default;

std::size_t RequestParser::Put(std::string_view bytes, PutResult& result) {
  boost::beast::error_code ec;
  std::size_t used = impl_->parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (!ec)
    result = PutResult::kOK;
  else if (ec == http::error::need_more)
    result = PutResult::kNeedMore;
  else if (ec == http::error::header_limit)
    result = PutResult::kHeaderLimit;
  else if (ec == http::error::body_limit)
    result = PutResult::kBodyLimit;
  else
    result = PutResult::kError;
  return used;
}

bool RequestParser::IsHeaderDone() const { return impl_->parser.is_header_done(); }
bool RequestParser::IsDone() const { return impl_->parser.is_done(); }
void RequestParser::Eager(bool eager) { impl_->parser.eager(eager); }
bool RequestParser::KeepAlive() const { return impl_->parser.get().keep_alive(); }
std::string_view RequestParser::Method() const {
  auto method = impl_->parser.get().method_string();
  return std::string_view(method.data(), method.size());
}
WipedString& RequestParser::Body() { return impl_->parser.get().body(); }
unsigned RequestParser::HeadRefusal() const {
  return rawendpoint::http_internal::HeadRefusal(impl_->parser);
}
bool RequestParser::AwaitsContinue(bool bodyArrived) const {
  return rawendpoint::http_internal::AwaitsContinue(impl_->parser, bodyArrived);
}
Request RequestParser::RequestOf(const cspcarrier::Conn& conn) const {
  return rawendpoint::http_internal::RequestOf(impl_->parser, conn);
}

}  // namespace rawendpoint::http_internal
