// The process dispatcher's reading of the core's standard output: each LF
// line is a call's result, a local control result, console output or the
// owner's closing frame.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/ct.h"
#include "companion/e2ee/process_dispatcher_internal.h"
#include "companion/e2ee/process_json.h"

namespace e2ee::dispatcher_internal {
namespace {

constexpr std::size_t kLocalTextLimit = 32768;
constexpr std::string_view kOwnerClosed = "native_owner_closed_v1";
constexpr std::string_view kControlResult = "native_local_control_result_v1";
constexpr std::string_view kConsoleOutput = "native_local_console_output_v1";
constexpr std::string_view kOwnerScope = "tracked_processes_and_stdio_v1";

// Reads LF-terminated lines into one fixed buffer.
class LineReader {
 public:
  enum class End { kNone, kCleanEOF, kPartialEOF, kTooLong, kFailed };

  LineReader(int fd, int stop) : fd_(fd), stop_(stop), buf_(kCoreLineLimit) {}

  // The next line with its LF, or nothing with end() set.
  std::optional<std::string> Next() {
    for (;;) {
      const char* begin = buf_.data() + start_;
      if (const void* lf = std::memchr(begin, '\n', end_ - start_)) {
        const std::size_t len = static_cast<const char*>(lf) - begin + 1;
        std::string line(begin, len);
        start_ += len;
        return line;
      }
      if (end_ - start_ == buf_.size()) {
        end__ = End::kTooLong;
        return std::nullopt;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (!AwaitReadable(fd_, stop_)) {
        end__ = End::kFailed;
        return std::nullopt;
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        end__ = End::kFailed;
        return std::nullopt;
      }
      if (n == 0) {
        end__ = end_ == start_ ? End::kCleanEOF : End::kPartialEOF;
        return std::nullopt;
      }
      end_ += static_cast<std::size_t>(n);
    }
  }
  End end() const { return end__; }

 private:
  int fd_, stop_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  End end__ = End::kNone;
};

}  // namespace

void CoreDispatcher::ReadLoop() {
  LineReader reader(stdoutFd_.get(), stopOut_.get());
  bool ownerClosed = false;
  for (;;) {
    std::optional<std::string> line = reader.Next();
    if (!line) {
      {
        std::lock_guard lock(mu_);
        readClean_ = reader.end() == LineReader::End::kCleanEOF;
      }
      Shutdown(ErrLocalResultRejected);
      break;
    }
    auto first = LenientObject::Read(std::move(*line));
    if (!first) {
      Shutdown(ErrLocalResultBinding);
      break;
    }
    if (ownerClosed) {
      Shutdown(ErrTrailingOwnerOutput);
      break;
    }
    const std::string type = first->String("type");
    if (type == kOwnerClosed) {
      ownerClosed = true;
      bool valid = false;
      if (auto frame = ExactObject::Read(first->Text())) {
        std::lock_guard lock(mu_);
        const std::string* session = frame->String("session_id");
        const std::string* scope = frame->String("resource_scope");
        valid = frame->MemberCount() == 7 && frame->Unsigned("version") == 1 &&
                frame->String("type") != nullptr && *frame->String("type") == kOwnerClosed &&
                session != nullptr && *session == sessionID_ && scope != nullptr &&
                *scope == kOwnerScope && frame->Bool("complete") == true &&
                frame->Unsigned("pending_jobs") == 0 && frame->Unsigned("pending_dispatch") == 0;
      }
      {
        std::lock_guard lock(mu_);
        ownerSeen_ = true;
        ownerValid_ = valid;
      }
      Shutdown(ErrDispatcherClosed);
      continue;
    }
    if (type == kControlResult || type == kConsoleOutput) {
      const bool accepted = type == kControlResult ? HandleControlResult(first->Text())
                                                   : HandleConsoleOutput(first->Text());
      if (!accepted) {
        Shutdown(ErrControlResultRejected);
        break;
      }
      continue;
    }
    if (!HandleResult(first->Text(), *first)) break;
  }
  stdoutFd_.Close();
  readDone_.Notify();
  ClearLocalControl();
}

bool CoreDispatcher::HandleResult(const std::string& line, const LenientObject& result) {
  const std::string correlation = result.String("correlation_id");
  if (result.Integer("version") != 1 || result.String("type") != "result" || correlation.empty()) {
    Shutdown(ErrLocalResultBinding);
    return false;
  }
  std::optional<Waiter> waiter;
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (waiters_) {
      if (auto it = waiters_->find(correlation); it != waiters_->end()) {
        waiter.emplace(std::move(it->second));
        waiters_->erase(it);
      }
    }
  }
  if (!waiter || waiter->sessionID != result.String("session_id")) {
    if (waiter) waiter->Post(Output{{}, ErrCorrelationRejected});
    Shutdown(ErrCorrelationRejected);
    return false;
  }
  if (closed) return true;
  std::string_view body(line.data(), line.size() - 1);  // without the LF
  std::string value = std::move(waiter->prefix);
  value.reserve(value.size() + body.size() + 1);
  value.append(body).push_back('}');
  waiter->Post(Output{std::move(value), base::Error()});
  return true;
}

bool CoreDispatcher::HandleControlResult(const std::string& line) {
  auto frame = ExactObject::Read(line);
  if (!frame || frame->MemberCount() != 7 || frame->Unsigned("version") != 1) return false;
  const std::string* type = frame->String("type");
  const std::string* session = frame->String("session_id");
  const std::string* text = frame->String("text");
  const std::string* id = frame->String("request_id");
  const std::string* error = frame->String("error");
  const std::optional<bool> ok = frame->Bool("ok");
  if (type == nullptr || *type != kControlResult || session == nullptr || text == nullptr ||
      text->size() > kLocalTextLimit || id == nullptr || error == nullptr || !ok)
    return false;
  const bool errorFits = *ok ? error->empty()
                             : (*error == "unavailable" || *error == "rejected" ||
                                *error == "failed" || *error == "ended");
  if (!errorFits) return false;
  Mailbox slot;
  {
    std::lock_guard lock(mu_);
    if (!local_.enabled || *session != sessionID_) return false;
    auto it = local_.waiters.find(*id);
    if (it == local_.waiters.end()) return false;
    slot = it->second;
    local_.waiters.erase(it);
    --local_.admitted;
  }
  if (*ok) {
    slot.Offer(Output{*text, base::Error()});
  } else {
    slot.Offer(Output{{}, base::Error::New("local Companion control " + *error)});
  }
  return true;
}

bool CoreDispatcher::HandleConsoleOutput(const std::string& line) {
  auto frame = ExactObject::Read(line);
  if (!frame || frame->MemberCount() != 6 || frame->Unsigned("version") != 1) return false;
  const std::string* type = frame->String("type");
  const std::string* session = frame->String("session_id");
  const std::string* text = frame->String("text");
  const std::string* token = frame->String("token");
  const std::optional<std::uint64_t> sequence = frame->Unsigned("sequence");
  if (type == nullptr || *type != kConsoleOutput || session == nullptr || text == nullptr ||
      text->size() > kLocalTextLimit || token == nullptr || !sequence || *sequence == 0)
    return false;
  std::shared_ptr<LocalTextWriter> writer;
  {
    std::lock_guard lock(mu_);
    if (!local_.enabled || *session != sessionID_) return false;
    if (token->size() != local_.tokenText.size() ||
        !base::crypto::ConstantTimeEqual(base::AsBytes(*token), base::AsBytes(local_.tokenText)))
      return false;
    if (*sequence != local_.outputSequence + 1) return false;
    local_.outputSequence = *sequence;
    writer = local_.output;
  }
  if (writer) writer->WriteText(*text);
  return true;
}

}  // namespace e2ee::dispatcher_internal
