// The virtual-file helper as a child process: started with posix_spawn from
// its absolute path with no arguments, its standard input and output as
// pipes, its standard error the bridge's own. (The hidden window and the
// no-console creation flag have no meaning here.)
//
//   auto helper = virtualfilepipe::HelperProcess::Start(path);
//   bridge.Serve(ctx, (*helper)->Output(), (*helper)->Input());
//   (*helper)->ClosePipes();
//   base::Error exit = (*helper)->Wait();   // "exit status 3", "signal: killed"
//
// ClosePipes may be called from any task while another one reads or writes:
// it wakes them (their call fails with ErrPipesClosed) and closes both pipes,
// so the helper sees the end of its input. Kill sends SIGKILL through a
// process descriptor, so it can never reach another process that took the
// id after the helper was reaped. The bridge ignores SIGPIPE (a dead helper
// is a failed write); the child gets the default SIGPIPE and SIGINT back.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace virtualfilepipe {

inline const base::FixedError ErrPipesClosed{"helper pipes closed"};

class HelperProcess {
 public:
  // Errors: the pipe or spawn failure.
  static base::Result<std::shared_ptr<HelperProcess>> Start(const std::string& path);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  base::Reader& Output() { return output_; }  // the helper's standard output
  base::Writer& Input() { return input_; }    // the helper's standard input

  void ClosePipes();
  // Waits for the helper to exit (once; later calls return the same result).
  // No error for exit status 0; "exit status N" or "signal: NAME" otherwise.
  base::Error Wait();
  void Kill();

 private:
  HelperProcess() = default;

  struct Pipes {
    std::mutex mu;
    int in = -1;    // our end of the helper's standard input (non-blocking)
    int out = -1;   // our end of its standard output (non-blocking)
    int wake = -1;  // eventfd: readable once closed
    bool closed = false;
  };
  class OutputReader : public base::Reader {
   public:
    explicit OutputReader(Pipes& p) : p_(p) {}
    base::IOResult Read(base::MutableByteView buf) override;

   private:
    Pipes& p_;
  };
  class InputWriter : public base::Writer {
   public:
    explicit InputWriter(Pipes& p) : p_(p) {}
    base::IOResult Write(base::ByteView data) override;

   private:
    Pipes& p_;
  };

  Pipes pipes_;
  OutputReader output_{pipes_};
  InputWriter input_{pipes_};
  pid_t pid_ = 0;
  int pidfd_ = -1;
  std::mutex waitMu_;
  bool waited_ = false;
  base::Error exit_;
};

}  // namespace virtualfilepipe
