// Byte strings.
//
//   Bytes          an owned, growable byte string (std::vector).
//   ByteView       a borrowed, read-only view.
//   NullableBytes  a byte string that may be absent: absent and empty are
//                  different values, as they are on the wire and on disk.
//   SecretBytes    key material and other secrets: fixed size once made, wiped
//                  when destroyed or cleared, printed only as "[redacted]".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes ToBytes(ByteView v) { return Bytes(v.begin(), v.end()); }
inline std::string_view AsString(ByteView v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// a ‖ b ‖ ...
Bytes Concat(std::initializer_list<ByteView> parts);

// Lower-case hexadecimal. FromHex returns nullopt on odd length or a non-hex digit.
std::string ToHex(ByteView v);
std::optional<Bytes> FromHex(std::string_view hex);

// Overwrites memory with zeros in a way the compiler will not remove.
void Wipe(MutableByteView v);
inline void Wipe(Bytes& b) { Wipe(MutableByteView(b)); }

// Byte string with a distinct absent state. Default-constructed it is absent.
class NullableBytes {
 public:
  NullableBytes() = default;
  NullableBytes(std::nullopt_t) {}
  NullableBytes(Bytes b) : value_(std::move(b)) {}
  NullableBytes(ByteView v) : value_(Bytes(v.begin(), v.end())) {}
  NullableBytes(std::initializer_list<std::uint8_t> il) : value_(Bytes(il)) {}

  static NullableBytes Empty() { return NullableBytes(Bytes{}); }

  bool IsNull() const { return !value_.has_value(); }
  std::size_t size() const { return value_ ? value_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return value_ ? value_->data() : nullptr; }
  ByteView view() const { return value_ ? ByteView(*value_) : ByteView(); }
  operator ByteView() const { return view(); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }

  // The bytes, making the value present (empty) if it was absent.
  Bytes& mutable_bytes() {
    if (!value_) value_.emplace();
    return *value_;
  }
  void reset() { value_.reset(); }

  friend bool operator==(const NullableBytes&, const NullableBytes&) = default;

 private:
  std::optional<Bytes> value_;
};

void PrintTo(const NullableBytes& b, std::ostream* os);

// Secret material. The size is fixed at construction; nothing reallocates it,
// so no unwiped copy is left behind. Copying is explicit (Clone).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteView v);
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes Clone() const { return SecretBytes(view()); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  ByteView view() const { return ByteView(data_, size_); }
  MutableByteView mutable_view() { return MutableByteView(data_, size_); }

  // Wipes and releases the buffer; the value becomes empty.
  void Clear();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

void PrintTo(const SecretBytes& b, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const SecretBytes& b);

}  // namespace base
