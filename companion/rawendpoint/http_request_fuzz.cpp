// Request bytes as a raw endpoint's HTTP server reads them, on arbitrary
// input: heads, bodies, pipelined requests, limits.
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "companion/cspcarrier/conn.h"
#include "companion/rawendpoint/http_server.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryConn conn(base::ByteView(data, size));
  rawendpoint::Handler handler = [](const rawendpoint::Request& r, rawendpoint::Response& out) {
    if (r.body.size() > rawendpoint::kBodyLimit) __builtin_trap();
    out.body = r.target;
  };
  rawendpoint::ServeHTTPConnection(conn, handler, {});
  return 0;
}
