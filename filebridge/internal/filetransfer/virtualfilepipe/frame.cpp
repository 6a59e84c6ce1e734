#include "filebridge/internal/filetransfer/virtualfilepipe/frame.h"

#include <array>
#include <cstring>

namespace virtualfilepipe {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'S', 'F', '1'};

void PutLE(base::Bytes& out, std::uint64_t v, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t GetLE(const std::uint8_t* p, int size) {
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

base::Error Write(base::Writer& w, std::uint8_t kind, base::ByteView payload) {
  if (payload.size() > kMaxPayload) return ErrFrameTooLarge;
  // Up to a read answer's size the frame goes out in one write: the peer
  // then wakes once per frame, not once for the header and again for the
  // payload.
  const bool together = payload.size() <= kMaxChunk;
  base::Bytes header;
  header.reserve(kHeaderSize + (together ? payload.size() : 0));
  header.insert(header.end(), kMagic.begin(), kMagic.end());
  header.push_back(kind);
  PutLE(header, 0, 3);
  PutLE(header, payload.size(), 4);
  if (together) {
    header.insert(header.end(), payload.begin(), payload.end());
    return base::WriteAll(w, header);
  }
  if (base::Error err = base::WriteAll(w, header)) return err;
  return base::WriteAll(w, payload);
}

base::Result<Frame> Read(base::Reader& r) {
  std::array<std::uint8_t, kHeaderSize> header{};
  if (base::IOResult res = base::ReadFull(r, header); res.err) return base::Fail(res.err);
  if (std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0 || header[5] != 0 ||
      header[6] != 0 || header[7] != 0)
    return base::Fail(ErrInvalidHeader);
  const std::uint64_t length = GetLE(header.data() + 8, 4);
  if (length > kMaxPayload) return base::Fail(ErrPayloadTooLarge);
  Frame frame{header[4], base::Bytes(static_cast<std::size_t>(length))};
  if (base::IOResult res = base::ReadFull(r, frame.Payload); res.err)
    return base::Fail(base::Is(res.err, base::ErrEOF) ? base::ErrUnexpectedEOF : res.err);
  return frame;
}

base::Result<base::Bytes> EncodeOffer(std::span<const Description> entries) {
  if (entries.empty() || entries.size() > kMaxOfferEntries) return base::Fail(ErrOfferCount);
  base::Bytes out;
  out.reserve(8192);
  PutLE(out, entries.size(), 2);
  for (const Description& d : entries) {
    if (d.Name.empty() || d.Name.size() > kMaxNameBytes ||
        out.size() + kEntryRecordSize + d.Name.size() > kMaxPayload)
      return base::Fail(ErrOfferSize);
    PutLE(out, d.Name.size(), 2);
    PutLE(out, d.Size, 8);
    PutLE(out, d.Attributes, 4);
    PutLE(out, d.Created, 8);
    PutLE(out, d.Accessed, 8);
    PutLE(out, d.Modified, 8);
    out.insert(out.end(), d.Name.begin(), d.Name.end());
  }
  return out;
}

base::Result<ReadRequest> DecodeRead(base::ByteView payload) {
  if (payload.size() != kReadRequestSize) return base::Fail(ErrInvalidReadRequest);
  ReadRequest request{static_cast<std::uint32_t>(GetLE(payload.data(), 4)),
                      GetLE(payload.data() + 4, 8),
                      static_cast<std::uint32_t>(GetLE(payload.data() + 12, 4))};
  if (request.Count > kMaxChunk) return base::Fail(ErrReadChunk);
  return request;
}

}  // namespace virtualfilepipe
