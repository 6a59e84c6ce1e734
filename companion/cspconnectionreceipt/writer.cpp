#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

#include <array>
#include <string>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/cspconnectionreceipt/receipt.h"
#include "companion/cspconnectionreceipt/statement_internal.h"
#include "companion/cspwire/join.h"
#include "companion/cspwire/json_writer.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/system_error.h"

namespace cspconnectionreceipt {
namespace {

constexpr std::string_view kHeader =
    "Telvora Verbindungsnachweis v1\n"
    "Dieser Nachweis wurde lokal vom Ziel-Companion erstellt.\n"
    "Die Signatur best\xC3\xA4tigt die Angaben f\xC3\xBCr den angegebenen "
    "Companion-Schl\xC3\xBCssel.\n"
    "Die Zuordnung dieses Schl\xC3\xBCssels zur Companion-ID muss separat anhand des "
    "Registry-Bindings gepr\xC3\xBC"
    "ft werden.\n"
    "Dies ist keine Fernattestierung und kein Nachweis ueber Wartungsinhalte.\n"
    "\n"
    "-----BEGIN TELVORA SIGNED START-----\n";
static_assert(kHeader.size() == kHeaderBytes);
constexpr std::string_view kStartEnd = "\n-----END TELVORA SIGNED START-----\n";
constexpr std::string_view kEndBegin = "\n-----BEGIN TELVORA SIGNED END-----\n";
constexpr std::string_view kEndEnd = "\n-----END TELVORA SIGNED END-----\n";
constexpr std::string_view kFilePrefix = "Telvora-Connection-Receipt-";
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

// The label, one zero byte and the compact statement.
std::string signatureInput(std::string_view label, std::string_view statement) {
  std::string m(label);
  m += '\0';
  m += statement;
  return m;
}

// The signer's signature of `message` when it is 64 bytes and verifies as
// pure Ed25519 under `publicKey`.
std::optional<base::Bytes> verifiedSignature(Signer& signer, base::Reader* random,
                                             base::ByteView publicKey, std::string_view message) {
  auto sig = signer.Sign(random, base::AsBytes(message), SignOptions{});
  if (!sig || sig->size() != base::crypto::kEd25519SignatureSize) return std::nullopt;
  if (!base::crypto::Ed25519Verify(publicKey, base::AsBytes(message), *sig)) return std::nullopt;
  return *std::move(sig);
}

base::Result<std::string> receiptID(base::Reader* random) {
  std::array<std::uint8_t, 16> id{};
  if (random != nullptr) {
    if (auto r = base::ReadFull(*random, id); r.err)
      return base::Fail(base::Wrap(r.err, kIdentifierText));
  } else {
    base::SystemRandom().Fill(id);
  }
  return base::ToHex(id);
}

// An ancestor of the receipt directory, made (0700) with its own missing
// ancestors; links among the ancestors are followed.
base::Result<platform::Fd> openOrMakeAncestor(const std::string& path, int depth = 0) {
  auto fd = platform::OpenAncestorDirectory(path);
  if (fd || platform::ErrnoOf(fd.error()) != ENOENT || path == "/" || depth > 4096) return fd;
  auto parent = openOrMakeAncestor(platform::ParentPath(path), depth + 1);
  if (!parent) return parent;
  if (auto err = platform::MakeDirectoryAt(parent->get(), platform::BaseName(path), kDirectoryMode);
      err && platform::ErrnoOf(err) != EEXIST)
    return base::Fail(err);
  return platform::OpenAncestorDirectory(path);
}

// The receipt directory, made 0700 when missing; never a symbolic link.
base::Result<platform::Fd> prepareDirectory(const std::string& clean) {
  const auto failed = [](const base::Error& err) {
    return base::Fail(base::Wrap(err, kDirectoryText));
  };
  if (clean == "/") {
    auto root = platform::OpenRootDirectory();
    return root ? std::move(root) : failed(root.error());
  }
  auto parent = openOrMakeAncestor(platform::ParentPath(clean));
  if (!parent) return failed(parent.error());
  const std::string_view name = platform::BaseName(clean);
  if (auto err = platform::MakeDirectoryAt(parent->get(), name, kDirectoryMode);
      err && platform::ErrnoOf(err) != EEXIST)
    return failed(err);
  auto st = platform::StatEntryAt(parent->get(), name);
  if (!st) return failed(st.error());
  if (S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode)) return base::Fail(ErrDirectoryRejected);
  auto dir = platform::OpenDirectoryAt(parent->get(), name);
  if (!dir) {
    const int code = platform::ErrnoOf(dir.error());
    if (code == ELOOP || code == ENOTDIR) return base::Fail(ErrDirectoryRejected);
    return failed(dir.error());
  }
  return dir;
}

// Removes a named temporary on every way out that runs.
struct temporaryName {
  int dir;
  std::string name;
  ~temporaryName() {
    if (!name.empty()) (void)platform::UnlinkAt(dir, name);
  }
};

// The receipt file under `name` in `dir`, holding `start` and flushed, open
// for reading and appending. The start is written to a file without a name
// (where the file system has none, to a temporary name that is no receipt's)
// and given the receipt's name only once it is complete and on the disk, so
// no crash leaves that name on a file without its whole signed start block.
// The name is given by a link, which never replaces an existing file.
base::Result<platform::Fd> writeStart(int dir, const std::string& name, std::string_view receiptID,
                                      std::string_view start) {
  temporaryName temporary{dir, {}};
  auto file = platform::OpenUnnamedFileAt(dir, O_RDWR | O_APPEND, kFileMode);
  if (!file && platform::UnnamedFilesUnsupported(file.error())) {
    temporary.name = ".partial-" + std::string(kFilePrefix) + std::string(receiptID);
    file =
        platform::OpenFileAt(dir, temporary.name, O_CREAT | O_EXCL | O_RDWR | O_APPEND, kFileMode);
    if (!file) temporary.name.clear();
  }
  if (!file) return base::Fail(base::Wrap(file.error(), kCreateText));
  base::Error written = platform::WriteAllTo(file->get(), base::AsBytes(start));
  if (!written) written = platform::SyncDescriptor(file->get());
  if (written) return base::Fail(base::Wrap(written, kStartText));

  base::Error linked = temporary.name.empty() ? platform::LinkDescriptorAt(file->get(), dir, name)
                                              : platform::LinkAt(dir, temporary.name, dir, name);
  if (linked) return base::Fail(base::Wrap(linked, kCreateText));
  if (!temporary.name.empty()) {
    if (base::Error err = platform::UnlinkAt(dir, temporary.name)) {
      (void)platform::UnlinkAt(dir, name);
      return base::Fail(base::Wrap(err, kStartText));
    }
    temporary.name.clear();
  }
  if (base::Error err = platform::SyncDescriptor(dir)) {
    // A receipt file always begins with a complete, signed start block that
    // is on the disk.
    (void)platform::UnlinkAt(dir, name);
    return base::Fail(base::Wrap(err, kStartText));
  }
  return file;
}

}  // namespace

base::Result<std::shared_ptr<Handle>> Begin(const StartConfig& config) {
  if (!config.Enabled) return std::shared_ptr<Handle>();
  if (!config.Signer || config.Directory.empty()) return base::Fail(ErrRejected);
  const base::Bytes publicKey = config.Signer->Public();
  if (publicKey.size() != base::crypto::kEd25519PublicKeySize) return base::Fail(ErrRejected);

  auto id = receiptID(config.Random);
  if (!id) return base::Fail(id.error());
  internal::StartStatement statement;
  statement.ReceiptID = *id;
  statement.StartedAt = config.StartedAt;
  statement.Companion = config.Companion;
  statement.Controller = config.Controller;
  statement.Presentation = config.Presentation;
  statement.GrantedRights = config.GrantedRights;
  if (!internal::ValidStart(statement)) return base::Fail(ErrRejected);
  auto fingerprint = cspwire::JoinFingerprint(publicKey);
  if (!fingerprint) return base::Fail(ErrRejected);
  const std::string wantFingerprint = base::ToHex(*fingerprint);
  if (!base::crypto::ConstantTimeEqual(base::AsBytes(wantFingerprint),
                                       base::AsBytes(statement.Companion.IdentityFingerprint)))
    return base::Fail(ErrRejected);

  auto compact = internal::StartJSON(statement);
  if (!compact) return base::Fail(ErrRejected);
  auto signature = verifiedSignature(*config.Signer, config.Random, publicKey,
                                     signatureInput(kStartLabel, *compact));
  if (!signature) return base::Fail(ErrStartSignature);

  std::string block;
  {
    cspwire::JSONWriter w(block);
    w.BeginObject();
    w.Key("statement");
    w.Raw(*compact);
    w.Key("signer_public_key_ed25519");
    w.String(base::EncodeBase64url(publicKey));
    w.Key("signature_ed25519");
    w.String(base::EncodeBase64url(*signature));
    w.EndObject();
  }
  std::string start(kHeader);
  start += internal::Indent(block);
  start += kStartEnd;
  if (start.size() > kMaxStartBytes) return base::Fail(ErrRejected);

  auto clean = platform::AbsoluteClean(config.Directory);
  if (!clean) return base::Fail(base::Wrap(clean.error(), kDirectoryText));
  auto dir = prepareDirectory(*clean);
  if (!dir) return base::Fail(dir.error());
  auto stamp = internal::FileNameTime(statement.StartedAt);
  if (!stamp) return base::Fail(ErrRejected);
  const std::string name = std::string(kFilePrefix) + *stamp + "-" + statement.ReceiptID + ".txt";
  auto file = writeStart(dir->get(), name, statement.ReceiptID, start);
  if (!file) return base::Fail(file.error());

  std::shared_ptr<Handle> h(new Handle());
  h->path_ = platform::JoinPath(*clean, name);
  h->directory_ = *clean;
  h->name_ = name;
  h->file_ = std::move(*file);
  h->publicKey_ = publicKey;
  h->startBytes_ = std::move(start);
  h->receiptID_ = statement.ReceiptID;
  h->startedAt_ = statement.StartedAt;
  h->signer_ = config.Signer;
  return h;
}

bool Handle::unchangedLocked() const {
  if (!file_.valid()) return false;
  auto open = platform::StatDescriptor(file_.get());
  if (!open || !S_ISREG(open->st_mode)) return false;
  auto dir = platform::OpenAncestorDirectory(directory_);
  if (!dir) return false;
  auto named = platform::StatEntryAt(dir->get(), name_);
  if (!named || S_ISLNK(named->st_mode) || !S_ISREG(named->st_mode)) return false;
  if (open->st_dev != named->st_dev || open->st_ino != named->st_ino) return false;
  if (open->st_size < 0 || static_cast<std::size_t>(open->st_size) != startBytes_.size())
    return false;
  base::Bytes back(startBytes_.size());
  auto n = platform::ReadIntoAt(file_.get(), back, 0);
  if (!n || *n != back.size()) return false;
  return base::AsString(back) == startBytes_;
}

base::Error Handle::End(base::WallTime endedAt, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (ended_) return ErrAlreadyEnded;
  if (closed_) return ErrClosedWithoutEnd;
  if (!internal::KnownEndReason(reason) || endedAt.IsZero() || !(endedAt >= startedAt_))
    return ErrRejected;
  internal::EndStatement statement;
  statement.ReceiptID = receiptID_;
  statement.EndedAt = endedAt;
  statement.Reason = std::string(reason);
  statement.SignedStartSHA256 = base::ToHex(base::crypto::Sha256(base::AsBytes(startBytes_)));
  auto compact = internal::EndJSON(statement);
  if (!compact) return ErrRejected;
  auto signature =
      verifiedSignature(*signer_, nullptr, publicKey_, signatureInput(kEndLabel, *compact));
  if (!signature) return ErrEndSignature;
  std::string block;
  {
    cspwire::JSONWriter w(block);
    w.BeginObject();
    w.Key("statement");
    w.Raw(*compact);
    w.Key("signature_ed25519");
    w.String(base::EncodeBase64url(*signature));
    w.EndObject();
  }
  std::string end(kEndBegin);
  end += internal::Indent(block);
  end += kEndEnd;

  if (!unchangedLocked()) return ErrRejected;
  base::Error err = platform::WriteAllTo(file_.get(), base::AsBytes(end));
  if (!err) err = platform::SyncDescriptor(file_.get());
  if (err) return base::Wrap(err, kEndText);
  ended_ = true;
  if (auto closeErr = file_.Close()) return base::Wrap(closeErr, kCloseText);
  return {};
}

base::Error Handle::CloseIncomplete() {
  std::lock_guard lock(mu_);
  if (!file_.valid()) return {};
  closed_ = true;
  if (auto err = file_.Close()) return base::Wrap(err, kCloseIncompleteText);
  return {};
}

std::string Path(const Handle* handle) { return handle ? handle->Path() : std::string(); }

}  // namespace cspconnectionreceipt
