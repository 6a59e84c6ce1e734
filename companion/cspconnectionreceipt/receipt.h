// Package cspconnectionreceipt: signed connection receipts, text files that
// record, signed with the companion's Ed25519 identity key, who connected to
// whom, when, with which coarse rights and which verified account
// presentation, and later, in a second signed block appended to the same
// file, when and why the connection ended. A receipt holds no commands and no
// content.
//
// File layout (UTF-8, LF line ends):
//   - a German header of 387 bytes, seven lines, the last one
//     "-----BEGIN TELVORA SIGNED START-----";
//   - the signed start block {"statement", "signer_public_key_ed25519",
//     "signature_ed25519"} as indented JSON (two spaces a level, one space
//     after each colon, no final line end), LF,
//     "-----END TELVORA SIGNED START-----", LF. These are the start bytes, at
//     most 65 536;
//   - after End: LF, "-----BEGIN TELVORA SIGNED END-----", LF, the signed end
//     block {"statement", "signature_ed25519"} indented, LF,
//     "-----END TELVORA SIGNED END-----", LF.
// The file is "Telvora-Connection-Receipt-YYYYMMDDTHHMMSS.mmmZ-<id>.txt".
//
// A statement is signed (pure Ed25519, no pre-hashing) over its label
// ("QS connection receipt start v1" or "... end v1"), one zero byte and the
// statement in compact JSON written by cspwire's JSON writer: byte for byte
// the block's "statement" value without the insignificant white space. Each
// signature is verified under the signer's public key before anything is
// written. The end statement carries the SHA-256 of the start bytes, so it
// also covers the header and the start block exactly as stored.
//
// Times are receipt times: whole milliseconds in UTC, written as RFC 3339
// with a final "Z" and up to three fraction digits without trailing zeros
// (none when the milliseconds are 0); the zero time is written
// "0001-01-01T00:00:00Z".
//
// Receipt text: a byte length within the member's bounds, valid UTF-8, no
// leading or trailing white space (Unicode White_Space), no Latin-1 control
// character, no format character (Cf), line or paragraph separator (Zl, Zp);
// categories come from ICU.
//
// Handle states: open (after Begin) -> ended (after a successful End) or
// closed (after CloseIncomplete); both final. A failed append leaves it
// open. A file that was started and never ended keeps its start block only.
// End and CloseIncomplete take the handle's lock, so an end racing a close
// leaves exactly one outcome. Begin runs on the caller's task.
//
//   auto h = cspconnectionreceipt::Begin(start);   // file written and flushed
//   ... the connection ...
//   (*h)->End(endedAt, "normal_session_end");       // or (*h)->CloseIncomplete()
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/wall_time.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/internal/platform/fd.h"

namespace cspconnectionreceipt {

// "%w" texts below wrap the underlying error, which stays inspectable as the
// cause (base::Is, platform::ErrnoOf).
inline const base::FixedError ErrRejected{"connection receipt rejected"};
inline constexpr std::string_view kIdentifierText = "connection receipt identifier";
inline const base::FixedError ErrStartSignature{"connection receipt start signature unavailable"};
inline const base::FixedError ErrEndSignature{"connection receipt end signature unavailable"};
inline constexpr std::string_view kDirectoryText = "connection receipt directory";
inline const base::FixedError ErrDirectoryRejected{"connection receipt directory rejected"};
inline constexpr std::string_view kCreateText = "connection receipt create";
inline constexpr std::string_view kStartText = "connection receipt start";
inline constexpr std::string_view kEndText = "connection receipt end";
inline constexpr std::string_view kCloseText = "connection receipt close";
inline constexpr std::string_view kCloseIncompleteText = "connection receipt close incomplete";
inline const base::FixedError ErrAlreadyEnded{"connection receipt already ended"};
inline const base::FixedError ErrClosedWithoutEnd{"connection receipt closed without end"};

inline constexpr std::string_view kStartLabel = "QS connection receipt start v1";
inline constexpr std::string_view kEndLabel = "QS connection receipt end v1";
inline constexpr std::size_t kMaxStartBytes = 65536;
inline constexpr std::size_t kHeaderBytes = 387;

inline constexpr std::string_view kStatusNotAvailable = "not_available";
inline constexpr std::string_view kStatusVerified =
    "account_presentation_verified_at_session_start";

// The five end reasons.
inline constexpr std::string_view kEndReasons[] = {"normal_session_end", "transport_closed",
                                                   "context_cancelled", "locally_stopped",
                                                   "authorization_expired"};

// JSON members in this order, all always written.
struct GrantedRights {
  bool ScreenView = false;
  bool RemoteControl = false;
  bool FileTransfer = false;
  bool AgentAPI = false;
  bool ShellExecution = false;
  bool PrivilegedOperations = false;
  friend bool operator==(const GrantedRights&, const GrantedRights&) = default;
};

// "public_id" (nine digits), "name" and "realm" (receipt text, 1 to 128
// bytes), "binding_generation" (left out when 0), "identity_fingerprint"
// (64 lower-case hex digits).
struct Endpoint {
  std::string PublicID;
  std::string Name;
  std::string Realm;
  std::uint64_t BindingGeneration = 0;
  std::string IdentityFingerprint;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "status", "person_name" and "company_name" (left out when empty),
// "email_confirmed" (left out when false), "issued_at", "valid_until"
// (always; the zero time when not available).
struct Presentation {
  std::string Status;
  std::string PersonName;
  std::string CompanyName;
  bool EmailConfirmed = false;
  base::WallTime IssuedAt;
  base::WallTime ValidUntil;
  friend bool operator==(const Presentation&, const Presentation&) = default;
};

// How a signer is asked to sign: receipts never pre-hash.
struct SignOptions {
  bool PreHashed = false;
};

// The key that signs receipts; it stays with its owner.
class Signer {
 public:
  virtual ~Signer() = default;
  // The public key (an Ed25519 key is 32 bytes).
  virtual base::Bytes Public() const = 0;
  // The signature of `message`; `random` may be null.
  virtual base::Result<base::Bytes> Sign(base::Reader* random, base::ByteView message,
                                         SignOptions options) = 0;
};

// The input of Begin.
struct StartConfig {
  bool Enabled = false;
  std::string Directory;
  base::WallTime StartedAt;
  Endpoint Companion;
  Endpoint Controller;
  cspconnectionreceipt::Presentation Presentation;
  cspconnectionreceipt::GrantedRights GrantedRights;
  std::shared_ptr<cspconnectionreceipt::Signer> Signer;
  // The receipt id's source, read by Begin only (null: the system's secure
  // random source); the handle keeps no pointer to it.
  base::Reader* Random = nullptr;
};

// The time truncated to the millisecond (WallTime already is); the zero time
// stays zero. Its RFC 3339 text as above, or nullopt for a year outside 1 to
// 9999.
std::optional<std::string> ReceiptTimeText(base::WallTime t);

// True for receipt text of minBytes to maxBytes bytes.
bool ValidReceiptText(std::string_view text, std::size_t minBytes, std::size_t maxBytes);

// The rights a consent's capabilities and the local session give. The session
// must be valid and `capabilities` hold 1 to 256 entries in ascending byte
// order, none empty or repeated; then screen_view, remote_control,
// file_transfer, agent_api, shell_execution as their capability rules say,
// privileged_operations never. ErrRejected for a bad input or when no right
// results.
base::Result<GrantedRights> GrantedRightsFrom(std::span<const std::string> capabilities,
                                              const csplocalaccess::Session& session);

// The companion endpoint of a valid binding of kind "companion". ErrRejected.
base::Result<Endpoint> CompanionFromBinding(const cspidentity::Binding& binding);

// The controller endpoint of an authenticated login (binding generation 0).
// ErrRejected for a public ID outside 100000000 to 999999999, an invalid
// realm, an all-zero identity or an invalid endpoint.
base::Result<Endpoint> ControllerFromAuthenticatedLogin(std::uint32_t publicID,
                                                        std::string_view name,
                                                        std::string_view realm,
                                                        base::ByteView identity);

// "not_available" (everything else empty or zero) without a valid card, at
// the zero time, before the card's issued_at or from its valid_until on;
// otherwise the card verified at `at`.
Presentation PresentationAt(const std::optional<csplocalaccess::PresentationCard>& card,
                            base::WallTime at);

// One open receipt. Safe from any thread.
class Handle {
 public:
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Appends the signed end. Errors: ErrAlreadyEnded, ErrClosedWithoutEnd;
  // ErrRejected for an unknown reason, an end before the start, or a file
  // that is no longer the same regular file holding exactly the start bytes
  // (nothing appended); ErrEndSignature; "connection receipt end: %w" (the
  // handle stays open); "connection receipt close: %w" (the end was written).
  base::Error End(base::WallTime endedAt, std::string_view reason);
  // Closes the file, which keeps its start block only. Without an open file
  // nothing happens. Error: "connection receipt close incomplete: %w".
  base::Error CloseIncomplete();
  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<Handle>> Begin(const StartConfig& config);
  Handle() = default;
  // Whether the open file still is the one Begin wrote. Under mu_.
  bool unchangedLocked() const;

  mutable std::mutex mu_;
  std::string path_;
  std::string directory_;
  std::string name_;
  platform::Fd file_;
  base::Bytes publicKey_;
  std::string startBytes_;
  std::string receiptID_;
  base::WallTime startedAt_;
  std::shared_ptr<cspconnectionreceipt::Signer> signer_;
  bool ended_ = false;
  bool closed_ = false;
};

// Writes a new receipt's start. Not enabled: a null handle and no error.
// Errors, in this order: ErrRejected (no signer, a key that is not 32 bytes,
// an empty directory); "connection receipt identifier: %w"; ErrRejected (an
// invalid start, a companion fingerprint that is not the join fingerprint of
// the signer's key); ErrStartSignature; ErrRejected (start bytes over 65 536); "connection
// receipt directory: %w"; ErrDirectoryRejected (not a directory, or a
// symbolic link); "connection receipt create: %w" (an existing file
// included); "connection receipt start: %w" (the file is removed).
//
// The start bytes are written to a file without a name (where the file
// system has none, to a temporary ".partial-" name removed again), flushed,
// and only then linked to the receipt's name, which never replaces an
// existing file; the directory is flushed after. So every file with a
// receipt's name, after a crash too, begins with the complete signed start
// block. A failed write or flush is "connection receipt start: %w", a failed
// link (an existing file) "connection receipt create: %w".
base::Result<std::shared_ptr<Handle>> Begin(const StartConfig& config);

// `Path` of a possibly absent handle: empty for none.
std::string Path(const Handle* handle);

}  // namespace cspconnectionreceipt
