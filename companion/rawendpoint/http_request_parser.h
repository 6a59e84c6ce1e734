// The HTTP connection server's request parser: Beast's parser, kept to one
// file, behind the few questions the serving loop asks of a request as it
// arrives (its head's framing and fields, its body so far), and the wiping
// allocator of the buffers that hold a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "companion/cspcarrier/conn.h"
#include "companion/rawendpoint/http_server.h"

namespace rawendpoint::http_internal {

// Hands out memory that is wiped before it goes back: the buffers that hold a
// request as it arrives (the read-ahead, the parser's fields and body) may
// carry a credential, and a block they outgrow or leave is wiped with it.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)));
    std::allocator<T>().deallocate(p, n);
  }
};
template <typename T, typename U>
bool operator==(const WipingAllocator<T>&, const WipingAllocator<U>&) {
  return true;
}

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// One request's parser. Its head is bounded by kHeaderLimit; its body by
// kBodyLimit when `bodyLimited` (a Handler's), else not at all (a
// ReplyHandler bounds its own reads of the body). Until the head is done it
// stops at the head's end; Eager(true) then lets it take body bytes too.
class RequestParser {
 public:
  explicit RequestParser(bool bodyLimited);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // How a Put went: taken (kOK), wanting more bytes, or refused.
  enum class PutResult { kOK, kNeedMore, kHeaderLimit, kBodyLimit, kError };
  // Offers `bytes`; returns how many were taken.
  std::size_t Put(std::string_view bytes, PutResult& result);
  bool IsHeaderDone() const;
  bool IsDone() const;
  void Eager(bool eager);

  bool KeepAlive() const;
  std::string_view Method() const;
  // The body bytes parsed and not yet taken away.
  WipedString& Body();

  // The status that refuses a complete request head, or 0.
  unsigned HeadRefusal() const;
  // An HTTP/1.1 client that asked for "100-continue" and has sent none of
  // the body yet is waiting to be told to send it.
  bool AwaitsContinue(bool bodyArrived) const;
  // The request's head, as the handler is given it.
  Request RequestOf(const cspcarrier::Conn& conn) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rawendpoint::http_internal
