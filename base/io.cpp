#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace base {

IOResult ReadFull(Reader& r, MutableByteView buf) {
  std::size_t got = 0;
  int idle = 0;
  while (got < buf.size()) {
    IOResult res = r.Read(buf.subspan(got));
    if (res.n < 0 || static_cast<std::uint64_t>(res.n) > buf.size() - got)
      return {static_cast<std::int64_t>(got), ErrNoProgress};
    got += static_cast<std::size_t>(res.n);
    if (res.err) {
      if (got == buf.size()) break;
      if (Is(res.err, ErrEOF))
        return {static_cast<std::int64_t>(got), got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {static_cast<std::int64_t>(got), res.err};
    }
    // A reader that keeps answering nothing, without an error, must not spin us.
    if (res.n == 0) {
      if (++idle >= 100) return {static_cast<std::int64_t>(got), ErrNoProgress};
    } else {
      idle = 0;
    }
  }
  return {static_cast<std::int64_t>(got), Error()};
}

Error WriteAll(Writer& w, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    IOResult res = w.Write(data.subspan(done));
    if (res.n < 0 || static_cast<std::uint64_t>(res.n) > data.size() - done ||
        (res.n == 0 && !res.err))
      return ErrShortWrite;
    done += static_cast<std::size_t>(res.n);
    if (res.err) return res.err;
  }
  return Error();
}

IOResult MemoryReader::Read(MutableByteView buf) {
  if (buf.empty()) return {0, Error()};
  if (pos_ >= data_.size()) return {0, ErrEOF};
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {static_cast<std::int64_t>(n), Error()};
}

IOResult MemoryWriter::Write(ByteView data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return {static_cast<std::int64_t>(data.size()), Error()};
}

}  // namespace base
