// SecureChannel: the authenticated, ordered record channel of one login.
//
// Created once KE3 is accepted and the login keys are derived, it carries the
// remaining login messages and, after the commit, every application record of
// the login; sequence numbers simply continue. Each record is the payload of
// one frame 0x36 (see secure_record.h), sealed with ChaCha20-Poly1305 under the
// sender's direction key, with the nonce built from the sequence number and the
// frame header, record header and transcript hash as associated data.
//
// Records are accepted only in exact sequence: there is no reordering window
// and no replay cache, so a repeated, skipped, reordered or reflected record
// ends the channel. Every failed Seal or Open closes the channel for good;
// callers treat any error as the end of the connection.
//
// Thread-safe: one lock guards the ciphers, both counters and the closed state,
// so a reader task may call Open while a writer task calls Seal and any task
// calls Close. Records of one direction are numbered in the order their Seal
// calls take the lock; the caller writes the payloads in that same order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/aead.h"
#include "base/bytes.h"
#include "base/error.h"
#include "companion/csplogin/keys.h"
#include "companion/cspwire/secure_record.h"

namespace testkit {
class SecureChannelPeer;
}  // namespace testkit

namespace csplogin {

// The record format is a wire format (cspwire); the channel's callers use its
// bounds through this package too.
using cspwire::kMaxSecurePlaintext;
using cspwire::kMaxSecureSequence;
using cspwire::kSecureHeaderSize;
using cspwire::kSecureTagSize;
using cspwire::kTranscriptHashSize;
using cspwire::LoginSecureHeader;

// Each direction carries at most 2^32 records.
inline constexpr std::uint64_t kSecureRecordLimit = std::uint64_t(1) << 32;

class SecureChannel {
 public:
  // Seal / Open: plaintexts of 1..65470 bytes.
  // Errors of Seal: "login secure channel send rejected" (closed, 2^32 records
  // sent, empty plaintext or over 65536 bytes); "invalid link_login_v1 secure
  // header" (65471..65536 bytes: the ciphertext would not fit one frame).
  // Returns the record payload (header and ciphertext) to write as one frame
  // 0x36; one allocation, one cipher pass.
  base::Result<base::Bytes> Seal(base::ByteView plaintext);

  // Seal, returning the whole frame 0x36 (the 5-byte frame header, then the
  // payload) in the same single allocation, ready for base::WriteAll. Same
  // errors and effects as Seal.
  base::Result<base::Bytes> SealFrame(base::ByteView plaintext);

  // Errors of Open: "login secure channel receive rejected" (closed, 2^32
  // records received); "login secure header, direction or sequence rejected"
  // (undecodable payload, the receiver's own direction, a sequence other than
  // the next one, another channel ID); "login secure authentication failed".
  // Returns the plaintext in a new buffer owned by the caller.
  base::Result<base::SecretBytes> Open(base::ByteView payload);

  // Closes the channel for good: destroys both ciphers and zeroes the channel
  // ID and transcript hash. Harmless when repeated or after a failure.
  void Close();

  bool closed() const;
  Role role() const { return role_; }

  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;
  ~SecureChannel();

 private:
  // Tests reach the record limit through it; it is defined only in test code,
  // as nothing else may move the counters (a counter wound back reuses nonces).
  friend class testkit::SecureChannelPeer;
  friend base::Result<std::unique_ptr<SecureChannel>> NewSecureChannel(Role, base::ByteView,
                                                                       const Derived&);
  SecureChannel(Role role, base::ByteView transcriptHash, const std::array<std::uint8_t, 32>& id,
                base::crypto::Aead send, base::crypto::Aead receive);
  void CloseLocked();
  // Seal, leaving `prefix` bytes in front of the payload for the frame header.
  base::Result<base::Bytes> SealWithPrefix(base::ByteView plaintext, std::size_t prefix);

  mutable std::mutex mu_;
  const Role role_;
  std::array<std::uint8_t, 32> channelID_;
  std::array<std::uint8_t, kTranscriptHashSize> transcriptHash_;
  std::optional<base::crypto::Aead> send_;
  std::optional<base::crypto::Aead> receive_;
  std::uint64_t sendSequence_ = 0;
  std::uint64_t recvSequence_ = 0;
  bool closed_ = false;
};

// A channel end for `role` with the keys of `keys` (copied; the caller keeps and
// wipes its own). Errors: "valid role and login transcript required" (role not
// 0 or 1, transcript hash not 64 bytes); cipher construction errors unchanged.
base::Result<std::unique_ptr<SecureChannel>> NewSecureChannel(Role role,
                                                              base::ByteView transcriptHash,
                                                              const Derived& keys);

}  // namespace csplogin
