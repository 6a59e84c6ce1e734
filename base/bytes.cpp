#include "base/bytes.h"

#include <sodium.h>

#include <cstring>

namespace base {

Bytes Concat(std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  Bytes out;
  out.reserve(total);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string ToHex(ByteView v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.size() * 2);
  for (auto b : v) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<Bytes> FromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void Wipe(MutableByteView v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size());
}

void PrintTo(const NullableBytes& b, std::ostream* os) {
  if (b.IsNull())
    *os << "null";
  else
    *os << "h'" << ToHex(b.view()) << "'";
}

SecretBytes::SecretBytes(std::size_t size) : size_(size) {
  if (size) {
    data_ = new std::uint8_t[size];
    std::memset(data_, 0, size);
  }
}

SecretBytes::SecretBytes(ByteView v) : SecretBytes(v.size()) {
  if (!v.empty()) std::memcpy(data_, v.data(), v.size());
}

SecretBytes::~SecretBytes() { Clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void SecretBytes::Clear() {
  if (data_) {
    sodium_memzero(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

void PrintTo(const SecretBytes& b, std::ostream* os) { *os << b; }

std::ostream& operator<<(std::ostream& os, const SecretBytes& b) {
  return os << "secret of " << b.size() << " bytes [redacted]";
}

}  // namespace base
