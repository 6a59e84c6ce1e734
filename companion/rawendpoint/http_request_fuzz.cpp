// Request bytes as a raw endpoint's HTTP server reads them, on arbitrary
// input: heads, bodies, pipelined requests, limits; for a handler given the
// whole body and for one that reads it itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io.h"
#include "companion/cspcarrier/conn.h"
#include "companion/rawendpoint/http_server.h"
#include "fuzz/support/seeds.h"

namespace {

class MemoryConn final : public cspcarrier::Conn {
 public:
  explicit MemoryConn(base::ByteView in) : reader_(in) {}
  base::IOResult Read(base::MutableByteView buf) override {
    // Short reads, so heads and bodies arrive split.
    return reader_.Read(buf.first(std::min<std::size_t>(buf.size(), 97)));
  }
  base::IOResult Write(base::ByteView data) override {
    written_ += data.size();
    return {std::int64_t(data.size()), {}};
  }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }

 private:
  base::MemoryReader reader_;
  std::size_t written_ = 0;
};

std::string Head(std::string_view start, std::size_t size, std::string_view end) {
  return std::string(start) + std::string(size - start.size() - end.size(), 'f') + std::string(end);
}

// Heads of exactly the 16384-byte limit and a byte over, a body filling the
// rest of the input, in one piece and chunked, and a length above the body
// limit.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const std::string_view start = "GET /bound HTTP/1.1\r\nHost: x\r\nX-Filler: ";
  for (std::size_t size : {rawendpoint::kHeaderLimit, rawendpoint::kHeaderLimit + 1})
    seeds.Add("head-" + std::to_string(size),
              base::AsBytes(Head(start, size, "\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::string body(20000, 'b');
  seeds.Add("body", base::AsBytes("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string chunked = "POST /chunks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "1388\r\n" + std::string(5000, 'c') + "\r\n";
  seeds.Add("chunked-large", base::AsBytes(chunked + "0\r\n\r\n"));
  seeds.Add("body-over-limit", base::AsBytes("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                             std::to_string(rawendpoint::kBodyLimit + 1) +
                                             "\r\n\r\n" + std::string(1000, 'b')));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    MemoryConn conn(base::ByteView(data, size));
    rawendpoint::Handler handler = [](const rawendpoint::Request& r, rawendpoint::Response& out) {
      if (r.body.size() > rawendpoint::kBodyLimit) __builtin_trap();
      out.body = r.target;
    };
    rawendpoint::ServeHTTPConnection(conn, handler, {});
  }
  // The same bytes to a reply handler that reads bodies itself, in small
  // steps up to a bound of its own, and leaves some unread (odd targets).
  MemoryConn conn(base::ByteView(data, size));
  rawendpoint::ReplyHandler replies = [](const rawendpoint::Exchange& x, rawendpoint::Request& r,
                                         rawendpoint::ReplyWriter& w) {
    constexpr std::size_t kBound = 20000;
    std::uint8_t step[61];
    std::size_t got = 0;
    if (r.target.size() % 2 == 0) {
      for (base::IOResult read; got <= kBound && (read = x.body->Read(step)).n > 0;) {
        if (std::size_t(read.n) > sizeof step) __builtin_trap();
        got += std::size_t(read.n);
      }
    }
    rawendpoint::Response out;
    out.body = std::to_string(got);
    (void)w.Reply(out);
    if (!x.body->Read(step).err) __builtin_trap();  // closed once replied
  };
  rawendpoint::ServeHTTPConnection(conn, replies, {}, rawendpoint::Exchange{});
  return 0;
}
