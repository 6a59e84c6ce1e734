// Test helpers of the bulk package: manifests of given content and the
// messages of a transfer. Only tests include this header.
#pragma once

#include <algorithm>
#include <string>

#include "base/hash.h"
#include "base/random.h"
#include "companion/cspbulk/messages.h"

namespace cspbulk::testing {

inline Digest DigestOf(base::ByteView data) { return base::crypto::Sha256(data); }

inline Manifest ManifestFor(std::string id, Direction direction, base::ByteView content) {
  Manifest m;
  m.TransferID = std::move(id);
  m.Direction = direction;
  m.TotalSize = content.size();
  m.SHA256 = DigestOf(content);
  return m;
}

inline Message WithManifest(Kind kind, const Manifest& m) {
  Message out;
  out.Kind = kind;
  out.TransferID = m.TransferID;
  out.Direction = m.Direction;
  out.TotalSize = m.TotalSize;
  out.SHA256.assign(m.SHA256.begin(), m.SHA256.end());
  return out;
}

inline Message OpenOf(const Manifest& m) { return WithManifest(KindOpen, m); }
inline Message FinishOf(const Manifest& m) { return WithManifest(KindFinish, m); }
inline Message AckOf(const Manifest& m) { return WithManifest(KindAck, m); }
inline Message ReadyOf(const Manifest& m) { return WithManifest(KindReady, m); }

inline Message ChunkOf(const Manifest& m, std::uint64_t offset, base::ByteView data) {
  Message out;
  out.Kind = KindChunk;
  out.TransferID = m.TransferID;
  out.Direction = m.Direction;
  out.Offset = offset;
  out.Data.assign(data.begin(), data.end());
  return out;
}

inline Message CancelOf(const Manifest& m, std::string_view code) {
  Message out;
  out.Kind = KindCancel;
  out.TransferID = m.TransferID;
  out.Direction = m.Direction;
  out.CancelCode = std::string(code);
  return out;
}

// The chunk messages of `content` in order, MaxChunkSize each but the last.
inline std::vector<Message> ChunksOf(const Manifest& m, base::ByteView content) {
  std::vector<Message> out;
  for (std::size_t off = 0; off < content.size(); off += MaxChunkSize)
    out.push_back(
        ChunkOf(m, off, content.subspan(off, std::min(MaxChunkSize, content.size() - off))));
  return out;
}

inline base::Bytes RandomBytes(std::size_t n) {
  base::Bytes out(n);
  base::SystemRandom().Fill(out);
  return out;
}

}  // namespace cspbulk::testing
