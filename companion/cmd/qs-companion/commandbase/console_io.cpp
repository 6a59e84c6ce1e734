#include "companion/cmd/qs-companion/commandbase/console_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io.h"
#include "companion/internal/platform/system_error.h"

namespace commandbase {

std::streamsize FdOutput::Buf::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, s + done, static_cast<std::size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
  return done;
}

FdOutput::Buf::int_type FdOutput::Buf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

LineReader::~LineReader() { base::Wipe(base::MutableByteView(buf_)); }

base::Result<bool> LineReader::fill() {
  if (begin_ < end_) return true;
  begin_ = end_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(platform::LastSystemFailure("read"));
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }
}

base::Result<std::string> LineReader::ReadLine() {
  std::string line;
  for (;;) {
    base::Result<bool> more = fill();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(base::ErrEOF);
    const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(begin_);
    const auto last = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto lf = std::find(first, last, '\n');
    line.append(first, lf);
    if (lf != last) {
      begin_ = static_cast<std::size_t>(lf - buf_.begin()) + 1;
      return line;
    }
    begin_ = end_;
  }
}

base::Result<base::SecretBytes> LineReader::ReadSecretLine() {
  base::SecretBytes line;
  auto append = [&line](base::ByteView part) {
    base::SecretBytes grown(line.size() + part.size());
    std::copy(line.view().begin(), line.view().end(), grown.data());
    std::copy(part.begin(), part.end(), grown.data() + line.size());
    line = std::move(grown);  // the old storage is wiped as it goes
  };
  for (;;) {
    base::Result<bool> more = fill();
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Fail(base::ErrEOF);
    const auto first = buf_.begin() + static_cast<std::ptrdiff_t>(begin_);
    const auto last = buf_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto lf = std::find(first, last, '\n');
    append(base::ByteView(buf_.data() + begin_, static_cast<std::size_t>(lf - first)));
    const std::size_t used = static_cast<std::size_t>(lf - first) + (lf != last ? 1 : 0);
    base::Wipe(base::MutableByteView(buf_.data() + begin_, used));
    begin_ += used;
    if (lf != last) return line;
  }
}

}  // namespace commandbase
