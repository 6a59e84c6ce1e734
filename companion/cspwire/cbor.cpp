#include "companion/cspwire/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/utf8.h"

namespace cspwire {

// ---- CborWriter ---------------------------------------------------------------

void CborWriter::Wipe() {
  // Bytes beyond size() were never written; wiping the whole buffer is simplest.
  out_.resize(out_.capacity());
  base::Wipe(out_);
  base::Bytes().swap(out_);
}

void CborWriter::Reserve(std::size_t more) {
  if (out_.capacity() - out_.size() >= more) return;
  base::Bytes grown;
  grown.reserve(std::max(out_.capacity() * 2, out_.size() + more));
  grown.assign(out_.begin(), out_.end());
  Wipe();
  out_.swap(grown);
}

void CborWriter::Append(base::ByteView b) {
  Reserve(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

base::Bytes MarshalByteStrings(std::initializer_list<base::ByteView> items) {
  // A head is at most 9 bytes.
  std::size_t size = 9;
  for (base::ByteView item : items) size += 9 + item.size();
  CborWriter w(size);
  w.Head(4, items.size());
  for (base::ByteView item : items) w.ByteString(item);
  return std::move(w.bytes());
}

void CborWriter::Head(std::uint8_t major, std::uint64_t value) {
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (value < 24) {
    Byte(m | static_cast<std::uint8_t>(value));
    return;
  }
  int bytes;
  if (value <= 0xFF) {
    Byte(m | 24), bytes = 1;
  } else if (value <= 0xFFFF) {
    Byte(m | 25), bytes = 2;
  } else if (value <= 0xFFFFFFFFull) {
    Byte(m | 26), bytes = 4;
  } else {
    Byte(m | 27), bytes = 8;
  }
  for (int i = bytes - 1; i >= 0; --i) Byte(static_cast<std::uint8_t>(value >> (8 * i)));
}

void CborWriter::Int(std::int64_t v) {
  if (v >= 0)
    Head(0, static_cast<std::uint64_t>(v));
  else
    Head(1, static_cast<std::uint64_t>(-(v + 1)));
}

namespace {

// The half-precision bits of `f` when half precision holds it exactly.
bool HalfExact(float f, std::uint16_t& half) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  int exponent = static_cast<int>((bits >> 23) & 0xFF);
  std::uint32_t mantissa = bits & 0x7FFFFF;
  if (exponent == 0xFF) {  // infinity (NaN is handled by the caller)
    half = sign | 0x7C00;
    return mantissa == 0;
  }
  if (exponent == 0) {  // zero; float subnormals are below every half value
    half = sign;
    return mantissa == 0;
  }
  int e = exponent - 127;
  if (e > 15) return false;
  if (e >= -14) {
    if (mantissa & 0x1FFF) return false;
    half = sign | static_cast<std::uint16_t>((e + 15) << 10) |
           static_cast<std::uint16_t>(mantissa >> 13);
    return true;
  }
  if (e < -24) return false;
  std::uint32_t full = mantissa | 0x800000;
  int shift = -(e + 1);  // value = full * 2^(e-23) = k * 2^-24
  if (full & ((std::uint32_t(1) << shift) - 1)) return false;
  half = sign | static_cast<std::uint16_t>(full >> shift);
  return true;
}

double HalfValue(std::uint16_t half) {
  int exponent = (half >> 10) & 0x1F;
  int mantissa = half & 0x3FF;
  double value;
  if (exponent == 0)
    value = std::ldexp(mantissa, -24);
  else if (exponent == 31)
    value = mantissa == 0 ? INFINITY : NAN;
  else
    value = std::ldexp(mantissa + 1024, exponent - 25);
  return (half & 0x8000) ? -value : value;
}

}  // namespace

void CborWriter::Float(double v) {
  if (std::isnan(v)) {
    Append(std::initializer_list<std::uint8_t>{0xF9, 0x7E, 0x00});
    return;
  }
  float f = static_cast<float>(v);
  std::uint16_t half;
  if (static_cast<double>(f) == v && HalfExact(f, half)) {
    Byte(0xF9);
    Byte(static_cast<std::uint8_t>(half >> 8));
    Byte(static_cast<std::uint8_t>(half));
    return;
  }
  if (static_cast<double>(f) == v) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    Byte(0xFA);
    for (int i = 3; i >= 0; --i) Byte(static_cast<std::uint8_t>(bits >> (8 * i)));
    return;
  }
  std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  Byte(0xFB);
  for (int i = 7; i >= 0; --i) Byte(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void CborWriter::Text(std::string_view s) {
  if (!base::ValidUTF8(s)) Fail("text is not valid UTF-8");
  Head(3, s.size());
  Append(base::AsBytes(s));
}

void CborWriter::ByteString(base::ByteView b) {
  Head(2, b.size());
  Append(b);
}

void CborWriter::Fail(std::string_view reason) {
  if (error_.empty()) error_ = std::string(reason);
}

// ---- CborReader ---------------------------------------------------------------

bool CborReader::Fail(std::string_view reason) {
  if (error_.empty()) error_ = std::string(reason);
  return false;
}

int CborReader::PeekMajor() const { return pos_ < data_.size() ? data_[pos_] >> 5 : -1; }

bool CborReader::PeekNull() {
  if (failed() || pos_ >= data_.size() || data_[pos_] != 0xF6) return false;
  ++pos_;
  return true;
}

bool CborReader::ReadHead(std::uint8_t& major, std::uint64_t& value) {
  // Both outputs are set on every path, failures included.
  major = 0;
  value = 0;
  if (failed()) return false;
  if (pos_ >= data_.size()) return Fail("unexpected end of data");
  std::uint8_t initial = data_[pos_++];
  major = initial >> 5;
  std::uint8_t info = initial & 0x1F;
  if (major == 6) return Fail("tags are not accepted");
  if (info < 24) {
    value = info;
    return true;
  }
  if (info == 31) return Fail("indefinite-length items are not accepted");
  if (info > 27) return Fail("reserved additional information");
  std::size_t n = std::size_t(1) << (info - 24);
  if (data_.size() - pos_ < n) return Fail("unexpected end of data");
  value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value << 8 | data_[pos_++];
  return true;
}

bool CborReader::ExpectMajor(std::uint8_t want, std::uint64_t& value) {
  std::uint8_t major;
  if (!ReadHead(major, value)) return false;
  if (major != want) return Fail("unexpected CBOR type");
  // Simple values and floats (major 7) are read by ReadBool only.
  return true;
}

bool CborReader::ReadUint(std::uint64_t& v) { return ExpectMajor(0, v); }

bool CborReader::ReadInt(std::int64_t& v) {
  std::uint8_t major;
  std::uint64_t value;
  if (!ReadHead(major, value)) return false;
  if (major != 0 && major != 1) return Fail("unexpected CBOR type");
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return Fail("integer out of range");
  v = major == 0 ? static_cast<std::int64_t>(value) : -1 - static_cast<std::int64_t>(value);
  return true;
}

bool CborReader::ReadBool(bool& v) {
  std::uint8_t major;
  std::uint64_t value;
  if (!ReadHead(major, value)) return false;
  if (major != 7 || (value != 20 && value != 21)) return Fail("unexpected CBOR type");
  v = value == 21;
  return true;
}

bool CborReader::ReadFloat(double& v) {
  if (failed()) return false;
  if (pos_ >= data_.size()) return Fail("unexpected end of data");
  std::uint8_t initial = data_[pos_];
  std::uint8_t major;
  std::uint64_t bits;
  if (!ReadHead(major, bits)) return false;
  switch (initial) {
    case 0xF9:
      v = HalfValue(static_cast<std::uint16_t>(bits));
      return true;
    case 0xFA:
      v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
      return true;
    case 0xFB:
      v = std::bit_cast<double>(bits);
      return true;
    default:
      return Fail("unexpected CBOR type");
  }
}

bool CborReader::ReadText(std::string& s) {
  std::uint64_t len;
  if (!ExpectMajor(3, len)) return false;
  if (len > data_.size() - pos_) return Fail("unexpected end of data");
  std::string_view view(reinterpret_cast<const char*>(data_.data()) + pos_, len);
  if (!base::ValidUTF8(view)) return Fail("text is not valid UTF-8");
  s.assign(view);
  pos_ += len;
  return true;
}

bool CborReader::ReadByteString(base::Bytes& b) {
  std::uint64_t len;
  if (!ExpectMajor(2, len)) return false;
  if (len > data_.size() - pos_) return Fail("unexpected end of data");
  b.assign(data_.begin() + pos_, data_.begin() + pos_ + len);
  pos_ += len;
  return true;
}

bool CborReader::BeginArray(std::size_t& count) {
  std::uint64_t n;
  if (!ExpectMajor(4, n)) return false;
  if (n > maxArrayElements_) return Fail("too many array elements");
  if (n > data_.size() - pos_) return Fail("unexpected end of data");
  if (++depth_ > kCborMaxDepth) return Fail("nesting too deep");
  count = n;
  return true;
}

bool CborReader::BeginMap(std::size_t& count) {
  std::uint64_t n;
  if (!ExpectMajor(5, n)) return false;
  if (n > kCborMaxMapPairs) return Fail("too many map pairs");
  if (n * 2 > data_.size() - pos_) return Fail("unexpected end of data");
  if (++depth_ > kCborMaxDepth) return Fail("nesting too deep");
  count = n;
  return true;
}

// ---- helpers ------------------------------------------------------------------

namespace detail {

bool AsciiCaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

base::Error DecoderError(const std::string& reason) {
  return base::Wrap(base::Error::New(reason), "deterministic CBOR rejected");
}

base::Error ReencodeError(const std::string& reason) {
  return base::Wrap(base::Error::New(reason), "deterministic CBOR re-encode failed");
}

}  // namespace detail
}  // namespace cspwire
