#include "companion/cspsessionhosts/watched_stream.h"

#include <algorithm>
#include <utility>

#include "base/thread_join.h"

namespace cspsessionhosts {
namespace {

// One read of the read-ahead: a frame header and more, whatever the
// controller sent (it sends nothing while it waits for the companion).
constexpr std::size_t kReadAheadBytes = 16384;

}  // namespace

watchedStream::watchedStream(std::shared_ptr<cspcarrier::Conn> inner) : inner_(std::move(inner)) {}

watchedStream::~watchedStream() {
  std::thread task;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    task = std::move(task_);
    running = running_;
  }
  if (running) (void)inner_->Close();
  base::JoinOrDetach(task);
  ended_.cancel();
}

void watchedStream::observe(const base::IOResult& r) {
  if (r.n > 0) return;
  if (r.err && base::Is(r.err, cspcarrier::ErrIOTimeout)) return;
  ended_.cancel();
}

base::IOResult watchedStream::Read(base::MutableByteView buf) {
  {
    std::unique_lock lock(mu_);
    readAheadDone_.wait(lock, [&] { return !running_; });
    if (served_ < ahead_.size()) {
      if (buf.empty()) return {};
      const std::size_t n = std::min(buf.size(), ahead_.size() - served_);
      std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(served_), n, buf.begin());
      served_ += n;
      return {static_cast<std::int64_t>(n), base::Error()};
    }
    if (aheadErr_) return {0, std::exchange(aheadErr_, base::Error())};
  }
  base::IOResult r = inner_->Read(buf);
  if (!buf.empty()) observe(r);
  return r;
}

void watchedStream::readAhead() {
  base::Bytes bytes(kReadAheadBytes);
  const base::IOResult r = inner_->Read(base::MutableByteView(bytes));
  observe(r);
  bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(r.n, 0)));
  {
    std::lock_guard lock(mu_);
    ahead_ = std::move(bytes);
    served_ = 0;
    // Bytes come first; a failure with them is the next read's to find.
    aheadErr_ = r.n > 0 ? base::Error() : r.err;
    if (r.n <= 0 && !aheadErr_) aheadErr_ = base::ErrEOF;
    running_ = false;
  }
  readAheadDone_.notify_all();
}

cspcarrier::PendingConsentReadAhead::ReadAheadStart watchedStream::BeginPendingConsentReadAhead() {
  std::lock_guard lock(mu_);
  if (closed_) return {false, cspcarrier::ErrConnClosed};
  if (started_) return {true, base::Error()};
  started_ = true;
  running_ = true;
  task_ = std::thread([this] { readAhead(); });
  return {true, base::Error()};
}

base::Error watchedStream::Close() {
  ended_.cancel();
  std::thread task;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    task = std::move(task_);
  }
  base::Error err = inner_->Close();
  // The read-ahead's own end may close the run that closes this stream.
  base::JoinOrDetach(task);
  return err;
}

}  // namespace cspsessionhosts
