// The platform request protocol: newline-delimited JSON over loopback TCP
// between the packaged core and this program.
//
// Every line is one JSON object (classic rules) with its line feed, 2 to
// 65536 bytes in, at most 65536 bytes out. A connection opens with a hello
// {"version":1,"type":"hello","session_id","token","client":"python-core",
// "workspace"?} answered by the hello reply or a refusal, then carries
// requests {"version":1,"type":"request","session_id","request_id",
// "deadline_unix_ms","operation","arguments"} answered one at a time, in
// order, each by one result. The wire values are fixed for outside cores:
// "platform" stays "windows", and the codes and messages keep their words.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/classic_json.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/wall_time.h"

namespace platformhost {

inline constexpr std::size_t kMaxLineBytes = 65536;  // line feed included
inline constexpr std::size_t kMinLineBytes = 2;
inline constexpr std::size_t kConnectionSlots = 32;
inline constexpr std::size_t kMaxRequestIDBytes = 128;
inline constexpr base::Duration kHelloLimit = std::chrono::seconds(30);

inline const base::FixedError ErrMessageSize{"invalid local message size"};
inline const base::FixedError ErrResponseTooLarge{"local response exceeds limit"};
inline const base::FixedError ErrHelloRejected{"local hello rejected"};
inline const base::FixedError ErrWorkspaceRejected{"local workspace rejected"};
// Ends a connection whose request line breaks the framing rules (no reply).
inline const base::FixedError ErrRequestRefused{"local request refused"};

// The failure of an operation; retryable is false for every failure here.
struct protocolError {
  std::string code;
  std::string message;
  bool retryable = false;
};

using OperationResult = std::expected<base::ClassicObject, protocolError>;

// The five operations. Handlers run on the connection's task; a missing
// "arguments" object is passed as an empty one. Deadlines are whole Unix
// milliseconds.
class PlatformHandlers {
 public:
  virtual ~PlatformHandlers() = default;
  // "screen.capture" (never two at once in the process).
  virtual OperationResult captureScreen(const base::ClassicObject& arguments,
                                        const std::string& workspace) = 0;
  // "screen.ocr".
  virtual OperationResult recognizeScreen(const base::ClassicObject& arguments,
                                          const std::string& workspace) = 0;
  // "input.type_text" and "input.press_key".
  virtual OperationResult performPlatformInput(const std::string& operation,
                                               const base::ClassicObject& arguments,
                                               base::WallTime deadline) = 0;
  // "secure_channel.confirm".
  virtual OperationResult confirmSecureChannel(const base::ClassicObject& arguments,
                                               base::WallTime deadline) = 0;
  // The session's child has ended: work still running for it (outside
  // programs) is ended, so that the connections can be closed.
  virtual void EndSession() {}
};

struct ServeConfig {
  std::string token;
  std::string sessionID;
  std::string sessionWorkspace;     // resolved, absolute
  std::string descriptorDirectory;  // absolute
  base::Duration helloLimit = kHelloLimit;
  const base::WallClock* wallClock = &base::SystemWallClock();
};

// One accepted connection: its descriptor, closed once, and cut (shut down,
// which wakes its reads and writes) from other tasks or the timer.
class PlatformConnection {
 public:
  explicit PlatformConnection(int fd) : fd_(fd) {}
  ~PlatformConnection() { Close(); }
  PlatformConnection(const PlatformConnection&) = delete;
  PlatformConnection& operator=(const PlatformConnection&) = delete;
  int fd() const { return fd_; }
  void Cut();
  void Close();

 private:
  std::mutex mu_;
  int fd_;
  bool closed_ = false;
};

// Reads a descriptor (retrying interrupted reads).
class DescriptorReader : public base::Reader {
 public:
  explicit DescriptorReader(int fd) : fd_(fd) {}
  base::IOResult Read(base::MutableByteView buf) override;

 private:
  int fd_;
};

// Reads lines through a 65536-byte buffer.
class LineReader {
 public:
  explicit LineReader(base::Reader& reader) : reader_(reader) {}
  // The next line without its line feed. A line under 2 or over 65536 bytes
  // (line feed included; a longer one is read to its end first, never held)
  // is ErrMessageSize, and the next call goes on after it; the end of the
  // stream before a line feed is base::ErrEOF.
  base::Result<std::string> ReadLine();

 private:
  base::Reader& reader_;
  std::string buffer_;
};

// Reads one line and decodes it as one object: ErrMessageSize, base::ErrEOF,
// a read failure or the decoder's error.
base::Result<base::ClassicObject> readJSON(LineReader& reader);

// Writes the object as one line: ErrResponseTooLarge (nothing sent) or the
// write failure.
base::Error sendJSON(int fd, const base::ClassicObject& message);

// Sends {"version":1,"type":type,"request_id"?,"ok":false,"error":{…}};
// the request id is left out when empty.
base::Error sendFailure(int fd, std::string_view type, std::string_view requestID,
                        const protocolError& failure);

// The connection's workspace: the hello's (when non-empty) or the session's,
// absolute, resolved, an existing directory, equal to the resolved session
// workspace or strictly inside "mobile-product" of the resolved descriptor
// directory. Else ErrWorkspaceRejected.
base::Result<std::string> platformWorkspace(const std::string& helloWorkspace,
                                            const std::string& sessionWorkspace,
                                            const std::string& descriptorDirectory);

// Serves one connection to its end and closes it; returns what ended it.
// The hello must arrive within config.helloLimit (a timer cuts the
// connection); afterwards the connection may stay idle for any time.
// `beforeClose`, when set, runs just before the close.
base::Error servePlatformClient(const std::shared_ptr<PlatformConnection>& connection,
                                const ServeConfig& config, PlatformHandlers& handlers,
                                const std::function<void()>& beforeClose = {});

// The accept loop (`serve`) on its own task, with 32 connection slots: a
// connection beyond them is closed at once without a reply.
class PlatformService {
 public:
  // `listenFd` stays the caller's; handlers must outlive the service.
  PlatformService(int listenFd, ServeConfig config, PlatformHandlers& handlers);
  ~PlatformService();
  PlatformService(const PlatformService&) = delete;
  PlatformService& operator=(const PlatformService&) = delete;

  // Starts the accept task; fails when its thread cannot start. A connection
  // whose task cannot start is closed at once, like one beyond the slots.
  base::Error Start();
  // Stops accepting (shuts the listener down), cuts every open connection and
  // waits for their tasks. Returns the accept loop's error, if it ended on one
  // before the stop.
  base::Error Stop();

 private:
  struct Slot {
    std::shared_ptr<PlatformConnection> connection;
    std::thread thread;
    bool done = false;
  };
  void AcceptLoop();
  void ReapDone();

  const int listenFd_;
  const ServeConfig config_;
  PlatformHandlers& handlers_;
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<Slot> slots_;
  std::size_t active_ = 0;
  bool stopping_ = false;
  base::Error acceptError_;
};

// A listening TCP socket on 127.0.0.1 with a port the system chooses.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};
base::Result<Listener> ListenLoopback();

}  // namespace platformhost
