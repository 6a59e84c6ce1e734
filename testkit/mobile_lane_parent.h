// A scripted parent of the Mobile product lane, for tests: the other end of
// the lane's standard streams over a pipe pair (or one socket), with a line codec of its own
// (base's lenient JSON, not the lane's reader and writer), so tests check
// the lane against an independent reading of its lines.
//
//   testkit::MobileLaneParent parent(sessionID, epochText);
//   auto lane = newStdioMobileProductLane(parent.CompanionReader(),
//                                         parent.CompanionWriter(), ...);
//   auto req = parent.Next();            // the companion's request
//   parent.Send(parent.Ok(req->ID(), R"({})"));
//   parent.CloseInput();                 // before the lane goes: its read ends
//
// Not thread-safe: one task reads and answers. Responses built here take the
// next response "sequence" automatically; Send of a hand-made line does not.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/classic_json.h"
#include "base/io.h"

namespace testkit {

// One end of a pipe as a Reader or Writer; owns and closes its descriptor.
class PipeEnd : public base::Reader, public base::Writer {
 public:
  explicit PipeEnd(int fd) : fd_(fd) {}
  ~PipeEnd() override { Close(); }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  base::IOResult Read(base::MutableByteView buf) override {
    if (buf.empty()) return {0, base::Error()};
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {n, base::Error()};
      if (n == 0) return {0, base::ErrEOF};
      if (errno == EINTR) continue;
      return {0, base::Error::New(std::string("read: ") + std::strerror(errno))};
    }
  }
  base::IOResult Write(base::ByteView data) override {
    for (;;) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) return {n, base::Error()};
      if (errno == EINTR) continue;
      return {0, base::Error::New(std::string("write: ") + std::strerror(errno))};
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class MobileLaneParent {
 public:
  struct Request {
    std::string line;  // without its line feed
    base::ClassicObject object;

    std::string Text(std::string_view name) const {
      const base::ClassicValue* v = object.Find(name);
      return v ? v->StringOr() : std::string();
    }
    double Number(std::string_view name) const {
      const base::ClassicValue* v = object.Find(name);
      return v ? v->NumberOr(-1) : -1;
    }
    bool Has(std::string_view name) const { return object.Find(name) != nullptr; }
    const base::ClassicObject* Object(std::string_view name) const {
      const base::ClassicValue* v = object.Find(name);
      return v ? v->AsObject() : nullptr;
    }
    std::string Member(std::string_view name) const {
      const base::ClassicValue* v = object.Find(name);
      if (v == nullptr) return {};
      auto text = base::WriteClassicJSON(*v);
      return text ? *text : std::string();
    }
    std::string ID() const { return Text("request_id"); }
    std::string Operation() const { return Text("operation"); }
  };

  MobileLaneParent(std::string sessionID, std::string epochText)
      : sessionID_(std::move(sessionID)), epoch_(std::move(epochText)) {
    ::signal(SIGPIPE, SIG_IGN);
    int toCompanion[2], fromCompanion[2];
    if (::pipe2(toCompanion, O_CLOEXEC) != 0 || ::pipe2(fromCompanion, O_CLOEXEC) != 0)
      std::abort();
    companionIn_ = toCompanion[0];
    toCompanion_ = std::make_unique<PipeEnd>(toCompanion[1]);
    fromCompanion_ = std::make_unique<PipeEnd>(fromCompanion[0]);
    companionOut_ = fromCompanion[1];
  }

  // The parent of a companion whose lane is one connected stream socket
  // (`socket`, taken): requests are read from it and answers written to it;
  // CloseInput shuts its sending direction.
  MobileLaneParent(std::string sessionID, std::string epochText, int socket)
      : sessionID_(std::move(sessionID)), epoch_(std::move(epochText)), socket_(socket) {
    ::signal(SIGPIPE, SIG_IGN);
    toCompanion_ = std::make_unique<PipeEnd>(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
    fromCompanion_ = std::make_unique<PipeEnd>(socket);
  }

  // The lane's ends; each may be taken once.
  std::unique_ptr<base::Reader> CompanionReader() {
    return std::make_unique<PipeEnd>(std::exchange(companionIn_, -1));
  }
  std::unique_ptr<base::Writer> CompanionWriter() {
    return std::make_unique<PipeEnd>(std::exchange(companionOut_, -1));
  }

  // The lane's ends as descriptors, for a companion in a child process: the
  // child's standard input and output. Close them here once it started, so
  // that its exit ends this side's reads.
  int CompanionInputFd() const { return companionIn_; }
  int CompanionOutputFd() const { return companionOut_; }
  void CloseCompanionEnds() {
    if (companionIn_ >= 0) ::close(std::exchange(companionIn_, -1));
    if (companionOut_ >= 0) ::close(std::exchange(companionOut_, -1));
  }

  // The next request line; none when the companion's output ended.
  std::optional<Request> Next() {
    for (;;) {
      if (std::size_t lf = buffer_.find('\n'); lf != std::string::npos) {
        Request r;
        r.line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        auto object = base::ReadClassicObject(r.line);
        if (!object) std::abort();
        r.object = std::move(*object);
        return r;
      }
      char chunk[65536];
      base::IOResult n = fromCompanion_->Read(
          base::MutableByteView(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk));
      if (n.n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n.n));
    }
  }

  // The next request that is no poll, answering polls with {} on the way
  // (each answer carries `pollResult` when set, once).
  std::optional<Request> NextNonPoll() {
    for (;;) {
      std::optional<Request> r = Next();
      if (!r || r->Operation() != "poll") return r;
      ++pollsAnswered_;
      Send(Ok(r->ID(), "{}"));
    }
  }

  // Sends one line; the line feed is added.
  void Send(std::string_view line) {
    std::string out(line);
    out += '\n';
    (void)base::WriteAll(*toCompanion_, base::AsBytes(out));
  }
  // Sends bytes as they are.
  void SendRaw(std::string_view bytes) {
    (void)base::WriteAll(*toCompanion_, base::AsBytes(bytes));
  }

  // Ends the companion's input: its read task ends with EOF.
  void CloseInput() {
    if (socket_ >= 0) ::shutdown(socket_, SHUT_WR);
    toCompanion_->Close();
  }
  // Ends both directions: the companion's writes fail from here on.
  void CloseAll() {
    toCompanion_->Close();
    fromCompanion_->Close();
    socket_ = -1;
  }

  // A response with the next sequence. `result` and `command` are JSON
  // texts or empty; `extra` is more members (",\"retry_after_ms\":1").
  std::string Response(std::string_view requestID, bool ok, std::string_view result,
                       std::string_view error, std::string_view command,
                       std::string_view extra = {}) {
    std::string out =
        "{\"version\":1,\"type\":\"mobile_product_lane_result_v1\",\"session_id\":\"" + sessionID_ +
        "\",\"control_epoch\":\"" + epoch_ + "\",\"request_id\":\"" + std::string(requestID) +
        "\",\"sequence\":" + std::to_string(++sequence_) + ",\"ok\":" + (ok ? "true" : "false");
    if (!result.empty()) out += ",\"result\":" + std::string(result);
    if (!error.empty()) out += ",\"error\":\"" + std::string(error) + "\"";
    if (!command.empty()) out += ",\"command\":" + std::string(command);
    out += extra;
    out += '}';
    return out;
  }
  std::string Ok(std::string_view requestID, std::string_view result = "{}",
                 std::string_view command = {}) {
    return Response(requestID, true, result, {}, command);
  }
  // A command with the next command number; `members` adds more
  // (",\"stream_id\":\"s1\"").
  std::string Command(std::string_view kind, std::string_view members = {}) {
    return "{\"command_id\":\"mobile:" + std::to_string(++commandNumber_) + "\",\"kind\":\"" +
           std::string(kind) + "\"" + std::string(members) + "}";
  }
  // The owner-closed pair.
  std::string OwnerClosed(std::string_view requestID) {
    return Response(requestID, false, {}, "mobile_owner_closed", Command("mobile_owner_closed"));
  }

  std::uint64_t& ResponseSequence() { return sequence_; }
  std::uint64_t& CommandNumber() { return commandNumber_; }
  std::uint64_t PollsAnswered() const { return pollsAnswered_; }
  const std::string& SessionID() const { return sessionID_; }
  const std::string& Epoch() const { return epoch_; }

  ~MobileLaneParent() {
    if (companionIn_ >= 0) ::close(companionIn_);
    if (companionOut_ >= 0) ::close(companionOut_);
  }

 private:
  std::string sessionID_;
  std::string epoch_;
  int companionIn_ = -1;
  int companionOut_ = -1;
  int socket_ = -1;  // the lane's socket when it is one (owned by fromCompanion_)
  std::unique_ptr<PipeEnd> toCompanion_;
  std::unique_ptr<PipeEnd> fromCompanion_;
  std::string buffer_;
  std::uint64_t sequence_ = 0;
  std::uint64_t commandNumber_ = 0;
  std::uint64_t pollsAnswered_ = 0;
};

}  // namespace testkit
