// Connected Unix stream sockets for tests: real kernel streams with real partial
// reads, end-of-stream and shutdown behaviour.
#pragma once

#include <memory>
#include <utility>

#include "base/io.h"

namespace testkit {

// A Reader and Writer over one file descriptor. Owns and closes it.
class FdStream : public base::Reader, public base::Writer {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  base::IOResult Read(base::MutableByteView buf) override;
  base::IOResult Write(base::ByteView data) override;

  void CloseWrite();  // shutdown(SHUT_WR): the peer sees a clean end of stream
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Two connected ends of an AF_UNIX SOCK_STREAM socket pair.
std::pair<std::unique_ptr<FdStream>, std::unique_ptr<FdStream>> SocketPair();

}  // namespace testkit
