// Reconciliation blobs: how a prepared reconciliation request, its evidence
// and the response travel over the join transport.
//
// A blob of 1 to 4 × 12288 bytes is cut into at most four fragments of 12288
// bytes (the last may be shorter). Each fragment is a deterministic CBOR map,
// decoded exactly:
//
//   1 Domain "QS prepared reconciliation fragment v1"   2 Version 1
//   3 Kind "request" | "evidence" | "response"
//   4 RequestSHA256 (32: the request blob's SHA-256)    5 BlobSHA256 (32)
//   6 TotalBytes    7 Index (from 0)    8 Count (1..4)   9 Payload (1..12288)
//
// encoded in at most 16368 bytes, sealed with the join Transport (T0 as its
// binding) and sent as one frame of kind 0x20. A request carries its own
// SHA-256 as RequestSHA256; evidence and response carry the request's, which
// binds them to it.
//
// Both directions use these functions: the companion's runtime and the
// agent's side in tests. Plaintext fragments and partial blobs are wiped on
// every way out. Not thread-safe per transport (the transport counts frames).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "companion/cspjoin/transport.h"
#include "companion/cspwire/cbor.h"

namespace cspjoinruntime {

inline constexpr std::string_view kFragmentDomain = "QS prepared reconciliation fragment v1";
inline constexpr std::string_view kBlobRequest = "request";
inline constexpr std::string_view kBlobEvidence = "evidence";
inline constexpr std::string_view kBlobResponse = "response";

inline constexpr std::size_t kFragmentPayload = 12288;
inline constexpr std::size_t kMaxFragments = 4;
inline constexpr std::size_t kMaxEncodedFragment = 16368;
inline constexpr std::size_t kMaxRequestBlob = 8192;
inline constexpr std::size_t kMaxEvidenceBlob = 28672;
inline constexpr std::size_t kMaxResponseBlob = 32768;

inline const base::FixedError ErrBlob{"prepared reconciliation blob rejected"};
inline const base::FixedError ErrFragmentCount{"prepared reconciliation fragment count rejected"};
inline const base::FixedError ErrFragmentEncoding{
    "prepared reconciliation fragment encoding rejected"};
inline const base::FixedError ErrFragmentTransport{
    "prepared reconciliation fragment transport failed"};
inline const base::FixedError ErrFragmentAuthentication{
    "prepared reconciliation fragment authentication failed"};
inline const base::FixedError ErrFragment{"prepared reconciliation fragment rejected"};
inline const base::FixedError ErrFragmentSubstitution{
    "prepared reconciliation fragment substitution"};
inline const base::FixedError ErrFragmentRequestBinding{
    "prepared reconciliation fragment request binding rejected"};
inline const base::FixedError ErrBlobDigest{"prepared reconciliation blob digest rejected"};

struct reconciliationFragment {
  std::string Domain;
  std::uint64_t Version = 0;
  std::string Kind;
  base::NullableBytes RequestSHA256;
  base::NullableBytes BlobSHA256;
  std::uint64_t TotalBytes = 0;
  std::uint64_t Index = 0;
  std::uint64_t Count = 0;
  base::NullableBytes Payload;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = reconciliationFragment;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::Kind>(3),
                               Field<&R::RequestSHA256>(4), Field<&R::BlobSHA256>(5),
                               Field<&R::TotalBytes>(6), Field<&R::Index>(7), Field<&R::Count>(8),
                               Field<&R::Payload>(9));
  }
};

// The encoding of fragment `index` of `count` of `blob` (whose SHA-256 is
// `blobSHA256`). Errors: ErrFragmentEncoding (also above 16368 bytes).
base::Result<base::Bytes> encodeReconciliationFragment(std::string_view kind,
                                                       base::ByteView requestSHA256,
                                                       base::ByteView blobSHA256,
                                                       base::ByteView blob, std::size_t index,
                                                       std::size_t count);

// Sends `blob` of `kind`, bound to `requestSHA256` (all zero for a request:
// the blob's own SHA-256 is used). Errors: ErrBlob (no writer or sealer,
// empty T0 or blob, blob above `largestTotal`, an all-zero request digest for
// evidence or a response); ErrFragmentCount; ErrFragmentEncoding;
// ErrFragmentTransport (sealing or writing; some fragments may be out).
base::Error writeReconciliationBlob(base::Writer* out, cspjoin::Transport* sealer,
                                    base::ByteView t0, std::string_view kind,
                                    base::ByteView requestSHA256, base::ByteView blob,
                                    std::size_t largestTotal);

// Receives one blob of `kind` bound to `expectedRequestSHA256` (all zero for
// a request: the first fragment's value is taken). Errors: the frame
// reader's; ErrFragmentAuthentication; ErrFragment; ErrFragmentSubstitution;
// ErrFragmentRequestBinding; ErrBlobDigest.
base::Result<base::SecretBytes> readReconciliationBlob(base::Reader* in, cspjoin::Transport* opener,
                                                       base::ByteView t0, std::string_view kind,
                                                       base::ByteView expectedRequestSHA256,
                                                       std::size_t largestTotal);

}  // namespace cspjoinruntime
