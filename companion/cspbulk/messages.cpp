#include "companion/cspbulk/messages.h"

#include <fmt/format.h>

#include <algorithm>

#include "companion/cspwire/cbor.h"

namespace cspbulk {
namespace {

// The map as it is on the wire; field order is key order.
struct wireMessage {
  std::uint64_t Version = 0;
  std::string Profile;
  std::uint64_t Kind = 0;
  std::string TransferID;
  std::uint64_t Direction = 0;
  std::uint64_t Offset = 0;
  std::uint64_t TotalSize = 0;
  base::NullableBytes SHA256;
  base::NullableBytes Data;
  std::string CancelCode;

  static constexpr auto CborFields() {
    using W = wireMessage;
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    return cspwire::CborRecord(
        Field<&W::Version>(1), Field<&W::Profile>(2), Field<&W::Kind>(3), Field<&W::TransferID>(4),
        Field<&W::Direction>(5), Field<&W::Offset>(6, kOmitEmpty),
        Field<&W::TotalSize>(7, kOmitEmpty), Field<&W::SHA256>(8, kOmitEmpty),
        Field<&W::Data>(9, kOmitEmpty), Field<&W::CancelCode>(10, kOmitEmpty));
  }

  void Wipe() {
    if (!SHA256.IsNull()) base::Wipe(SHA256.mutable_bytes());
    if (!Data.IsNull()) base::Wipe(Data.mutable_bytes());
  }
};

bool TransferIDByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// The open, finish, ack and ready messages carry the same fields.
bool ManifestShaped(const Message& m) {
  return m.Offset == 0 && m.SHA256.size() == 32 && m.Data.empty() && m.CancelCode.empty();
}

base::Bytes ToBytes(base::NullableBytes& b) {
  return b.IsNull() ? base::Bytes() : base::Bytes(b.begin(), b.end());
}

}  // namespace

bool ValidCancelCode(std::string_view code) {
  return code == CancelIOFailed || code == CancelSessionClosed || code == CancelSourceChanged ||
         code == CancelCallerCancelled || code == CancelIntegrityFailed ||
         code == CancelDeadlineExceeded;
}

bool ValidTransferID(std::string_view id) {
  if (id.size() < MinTransferIDSize || id.size() > MaxTransferIDSize) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return TransferIDByte(static_cast<unsigned char>(c)); });
}

void Message::Wipe() {
  base::Wipe(SHA256);
  base::Wipe(Data);
  SHA256.clear();
  Data.clear();
}

base::Error Validate(const Message& m) {
  if (!ValidTransferID(m.TransferID) ||
      (m.Direction != DirectionUpload && m.Direction != DirectionDownload) ||
      m.TotalSize > MaxTransferSize)
    return ErrIdentityOrBounds;
  switch (m.Kind) {
    case KindOpen:
      return ManifestShaped(m) ? base::Error() : ErrOpenMessage;
    case KindChunk:
      // offset <= 2^40 - length cannot overflow, unlike offset + length.
      if (m.TotalSize != 0 || !m.SHA256.empty() || !m.CancelCode.empty() || m.Data.empty() ||
          m.Data.size() > MaxChunkSize || m.Offset > MaxTransferSize - m.Data.size())
        return ErrChunkMessage;
      return {};
    case KindFinish:
    case KindAck:
    case KindReady:
      return ManifestShaped(m) ? base::Error() : ErrTerminalMessage;
    case KindCancel:
      if (m.Offset != 0 || m.TotalSize != 0 || !m.SHA256.empty() || !m.Data.empty() ||
          !ValidCancelCode(m.CancelCode))
        return ErrCancelMessage;
      return {};
  }
  return ErrMessageKind;
}

base::Result<base::Bytes> Encode(const Message& m) {
  if (base::Error err = Validate(m)) return base::Fail(err);
  wireMessage w;
  w.Version = kVersion;
  w.Profile = std::string(kProfile);
  w.Kind = m.Kind;
  w.TransferID = m.TransferID;
  w.Direction = m.Direction;
  w.Offset = m.Offset;
  w.TotalSize = m.TotalSize;
  if (!m.SHA256.empty()) w.SHA256 = base::NullableBytes(base::ByteView(m.SHA256));
  if (!m.Data.empty()) w.Data = base::NullableBytes(base::ByteView(m.Data));
  w.CancelCode = m.CancelCode;
  base::Result<base::Bytes> out = cspwire::Marshal(w);
  w.Wipe();
  return out;
}

base::Result<Message> Decode(base::ByteView data) {
  if (data.empty() || data.size() > MaxMessageSize) return base::Fail(ErrBoundedMessage);
  wireMessage w;
  if (cspwire::UnmarshalExact(data, w)) {
    w.Wipe();
    return base::Fail(ErrMessageEncoding);
  }
  Message m;
  m.Kind = static_cast<Kind>(w.Kind);
  m.TransferID = std::move(w.TransferID);
  m.Direction = static_cast<Direction>(w.Direction);
  m.Offset = w.Offset;
  m.TotalSize = w.TotalSize;
  m.SHA256 = ToBytes(w.SHA256);
  m.Data = ToBytes(w.Data);
  m.CancelCode = std::move(w.CancelCode);
  w.Wipe();
  if (w.Version != kVersion || w.Profile != kProfile || Validate(m)) {
    m.Wipe();
    return base::Fail(ErrMessageContract);
  }
  return m;
}

base::Error Manifest::Validate(std::uint64_t maximum) const {
  if (maximum < 1 || maximum > MaxTransferSize || maximum < TotalSize) return ErrManifestSize;
  Message open;
  open.Kind = KindOpen;
  open.TransferID = TransferID;
  open.Direction = Direction;
  open.TotalSize = TotalSize;
  open.SHA256.assign(SHA256.begin(), SHA256.end());
  return cspbulk::Validate(open);
}

std::string Manifest::String() const { return fmt::format("{} {} bytes", TransferID, TotalSize); }

Manifest ManifestOf(const Message& m) {
  Manifest out;
  out.TransferID = m.TransferID;
  out.Direction = m.Direction;
  out.TotalSize = m.TotalSize;
  if (m.SHA256.size() == out.SHA256.size())
    std::copy(m.SHA256.begin(), m.SHA256.end(), out.SHA256.begin());
  return out;
}

Progress ProgressOf(const Manifest& manifest, std::string_view state, std::uint64_t bytes) {
  Progress p;
  p.TransferID = manifest.TransferID;
  p.Direction = manifest.Direction;
  p.State = std::string(state);
  p.Bytes = bytes;
  p.TotalSize = manifest.TotalSize;
  p.SHA256 = manifest.SHA256;
  return p;
}

}  // namespace cspbulk
