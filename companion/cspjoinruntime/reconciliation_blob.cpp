#include "companion/cspjoinruntime/reconciliation_blob.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspwire/frame.h"

namespace cspjoinruntime {

using base::ByteView;
using base::Error;

namespace {

// Wipes a fragment's byte strings; the payload is a piece of a blob.
void wipe(reconciliationFragment& f) {
  for (base::NullableBytes* b : {&f.RequestSHA256, &f.BlobSHA256, &f.Payload})
    if (!b->IsNull()) base::Wipe(b->mutable_bytes());
}

}  // namespace

base::Result<base::Bytes> encodeReconciliationFragment(std::string_view kind,
                                                       ByteView requestSHA256, ByteView blobSHA256,
                                                       ByteView blob, std::size_t index,
                                                       std::size_t count) {
  const std::size_t begin = index * kFragmentPayload;
  if (begin >= blob.size()) return base::Fail(ErrFragmentEncoding);
  const std::size_t end = std::min(begin + kFragmentPayload, blob.size());
  reconciliationFragment f{std::string(kFragmentDomain),
                           1,
                           std::string(kind),
                           base::NullableBytes(requestSHA256),
                           base::NullableBytes(blobSHA256),
                           blob.size(),
                           index,
                           count,
                           base::NullableBytes(blob.subspan(begin, end - begin))};
  auto encoded = cspwire::Marshal(f);
  wipe(f);
  if (!encoded) return base::Fail(ErrFragmentEncoding);
  if (encoded->size() > kMaxEncodedFragment) {
    base::Wipe(*encoded);
    return base::Fail(ErrFragmentEncoding);
  }
  return encoded;
}

Error writeReconciliationBlob(base::Writer* out, cspjoin::Transport* sealer, ByteView t0,
                              std::string_view kind, ByteView requestSHA256, ByteView blob,
                              std::size_t largestTotal) {
  if (!out || !sealer || t0.empty() || blob.empty() || blob.size() > largestTotal ||
      requestSHA256.size() != 32)
    return ErrBlob;
  const bool zero = base::crypto::IsAllZero(requestSHA256);
  if (kind != kBlobRequest && zero) return ErrBlob;
  const auto blobSHA256 = base::crypto::Sha256(blob);
  // A request names itself.
  const ByteView request = kind == kBlobRequest && zero ? ByteView(blobSHA256) : requestSHA256;
  const std::size_t count = (blob.size() + kFragmentPayload - 1) / kFragmentPayload;
  if (count < 1 || count > kMaxFragments) return ErrFragmentCount;
  for (std::size_t i = 0; i < count; ++i) {
    auto encoded = encodeReconciliationFragment(kind, request, blobSHA256, blob, i, count);
    if (!encoded) return encoded.error();
    auto sealed = sealer->Encrypt(*encoded, t0);
    base::Wipe(*encoded);
    if (!sealed) return ErrFragmentTransport;
    Error err = cspwire::WriteFrame(out, cspwire::KindJoinTransport, *sealed);
    base::Wipe(*sealed);
    if (err) return ErrFragmentTransport;
  }
  return Error();
}

base::Result<base::SecretBytes> readReconciliationBlob(base::Reader* in, cspjoin::Transport* opener,
                                                       ByteView t0, std::string_view kind,
                                                       ByteView expectedRequestSHA256,
                                                       std::size_t largestTotal) {
  if (!in || !opener || t0.empty() || expectedRequestSHA256.size() != 32)
    return base::Fail(ErrBlob);
  std::array<std::uint8_t, 32> expected{};
  std::copy(expectedRequestSHA256.begin(), expectedRequestSHA256.end(), expected.begin());
  const bool adoptRequest = kind == kBlobRequest && base::crypto::IsAllZero(expected);
  reconciliationFragment first;
  base::SecretBytes blob;  // sized once, from the first fragment's bounded total
  std::size_t collected = 0;
  std::size_t taken = 0;
  // Every failure: the SecretBytes and the fragments wipe themselves.
  auto fail = [&](const Error& err) -> base::Result<base::SecretBytes> {
    wipe(first);
    return base::Fail(err);
  };

  for (;;) {
    auto frame = cspwire::ReadExpectedFrame(in, cspwire::KindJoinTransport);
    if (!frame) return fail(frame.error());
    auto plain = opener->Decrypt(frame->Payload, t0);
    if (!plain) return fail(ErrFragmentAuthentication);
    reconciliationFragment f;
    Error decodeErr = cspwire::UnmarshalExact(plain->view(), f);
    plain->Clear();
    struct Wiper {
      reconciliationFragment& f;
      ~Wiper() { wipe(f); }
    } wiper{f};
    if (decodeErr || f.Domain != kFragmentDomain || f.Version != 1 || f.Kind != kind ||
        f.RequestSHA256.size() != 32 || f.BlobSHA256.size() != 32 || f.TotalBytes < 1 ||
        f.TotalBytes > largestTotal || f.Count < 1 || f.Count > kMaxFragments || f.Index != taken ||
        f.Payload.size() < 1 || f.Payload.size() > kFragmentPayload)
      return fail(ErrFragment);
    if (taken == 0) {
      first = reconciliationFragment{f.Domain,        f.Version,    f.Kind,
                                     f.RequestSHA256, f.BlobSHA256, f.TotalBytes,
                                     f.Index,         f.Count,      base::NullableBytes()};
      blob = base::SecretBytes(static_cast<std::size_t>(f.TotalBytes));
      if (adoptRequest) std::copy(f.RequestSHA256.begin(), f.RequestSHA256.end(), expected.begin());
    } else if (f.Count != first.Count || f.TotalBytes != first.TotalBytes ||
               !base::crypto::ConstantTimeEqual(f.RequestSHA256, first.RequestSHA256) ||
               !base::crypto::ConstantTimeEqual(f.BlobSHA256, first.BlobSHA256)) {
      return fail(ErrFragmentSubstitution);
    }
    if (!base::crypto::ConstantTimeEqual(f.RequestSHA256, expected) ||
        collected + f.Payload.size() > largestTotal)
      return fail(ErrFragmentRequestBinding);
    // Bytes beyond the announced total are counted, not kept: the length
    // check after the last fragment refuses them, so the fragments still due
    // are read and checked first.
    if (collected + f.Payload.size() <= blob.size())
      std::memcpy(blob.data() + collected, f.Payload.data(), f.Payload.size());
    collected += f.Payload.size();
    if (++taken == first.Count) break;
  }
  if (collected != first.TotalBytes ||
      !base::crypto::ConstantTimeEqual(base::crypto::Sha256(blob.view()), first.BlobSHA256))
    return fail(ErrBlobDigest);
  wipe(first);
  return blob;
}

}  // namespace cspjoinruntime
