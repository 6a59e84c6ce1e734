// One plain TCP connection to the file service, every wait cut short by a
// context: the call's time limit and the caller's cancellation both end it
// at once, with the context's cause.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace virtualfilepipe {

class LoopbackConn {
 public:
  // Connects to `address` (an IPv4 or IPv6 literal) and `port`. Errors: the
  // connect failure; ctx.Cause() once ctx ends.
  static base::Result<std::unique_ptr<LoopbackConn>> Dial(const base::Context& ctx,
                                                          const std::string& address,
                                                          std::uint16_t port);
  ~LoopbackConn();
  LoopbackConn(const LoopbackConn&) = delete;
  LoopbackConn& operator=(const LoopbackConn&) = delete;

  // All of `data`. Errors: the send failure; ctx.Cause().
  base::Error WriteAll(base::ByteView data);
  // Some bytes; base::ErrEOF at the peer's end. Errors as WriteAll.
  base::IOResult Read(base::MutableByteView buf);

 private:
  struct Wake;
  LoopbackConn(const base::Context& ctx, int fd, std::shared_ptr<Wake> wake);
  // Waits until the socket is ready for `events`; the context's cause once it ends.
  base::Error WaitFor(short events);

  base::Context ctx_;
  int fd_;
  std::shared_ptr<Wake> wake_;
  base::ContextCallback onEnd_;
};

}  // namespace virtualfilepipe
