#include "companion/accountsignin/credentials.h"

#include <array>
#include <cstdio>

#include "base/encoding.h"
#include "companion/cspwire/json.h"

namespace accountsignin {
namespace {

// The decoded JSON form, before the key is turned into bytes.
struct recordJSON {
  std::int64_t Version = 0;
  std::string Issuer, ClientID, Subject, Key, Access, Refresh, ID, LoginNonce;
  std::int64_t Expires = 0;
  bool RefreshPending = false;
  ~recordJSON() {
    for (std::string* s : {&Issuer, &ClientID, &Subject, &Key, &Access, &Refresh, &ID, &LoginNonce})
      wipeText(*s);
  }
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&recordJSON::Version>("version"),
        cspwire::JSONMember<&recordJSON::Issuer>("issuer"),
        cspwire::JSONMember<&recordJSON::ClientID>("client_id"),
        cspwire::JSONMember<&recordJSON::Subject>("subject"),
        cspwire::JSONMember<&recordJSON::Key>("key"),
        cspwire::JSONMember<&recordJSON::Access>("access"),
        cspwire::JSONMember<&recordJSON::Refresh>("refresh"),
        cspwire::JSONMember<&recordJSON::ID>("id"),
        cspwire::JSONMember<&recordJSON::LoginNonce>("login_nonce"),
        cspwire::JSONMember<&recordJSON::Expires>("expires"),
        cspwire::JSONMember<&recordJSON::RefreshPending>("refresh_pending"));
  }
};

// Sizes and writes JSON into one buffer allocated once, so no partial copy of
// a token is ever left in a freed buffer.
class exactWriter {
 public:
  explicit exactWriter(base::SecretBytes* out) : out_(out) {}
  void raw(std::string_view s) {
    for (char c : s) put(c);
  }
  void string(std::string_view s) {
    put('"');
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        put('\\');
        put(char(c));
      } else if (c < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        raw("\\u00");
        put(kHex[c >> 4]);
        put(kHex[c & 15]);
      } else {
        put(char(c));
      }
    }
    put('"');
  }
  void number(std::int64_t v) {
    std::array<char, 24> buf{};
    int n = std::snprintf(buf.data(), buf.size(), "%lld", static_cast<long long>(v));
    raw(std::string_view(buf.data(), std::size_t(n)));
  }
  std::size_t size() const { return n_; }

 private:
  void put(char c) {
    if (out_ && n_ < out_->size()) out_->data()[n_] = static_cast<std::uint8_t>(c);
    ++n_;
  }
  base::SecretBytes* out_;
  std::size_t n_ = 0;
};

void WriteRecord(exactWriter& w, const storedCredentials& r, std::string_view key64) {
  w.raw("{\"version\":");
  w.number(r.Version);
  w.raw(",\"issuer\":");
  w.string(r.Issuer);
  w.raw(",\"client_id\":");
  w.string(r.ClientID);
  w.raw(",\"subject\":");
  w.string(r.Subject);
  w.raw(",\"key\":");
  w.string(key64);
  w.raw(",\"access\":");
  w.string(r.Access);
  w.raw(",\"refresh\":");
  w.string(r.Refresh);
  w.raw(",\"id\":");
  w.string(r.ID);
  w.raw(",\"login_nonce\":");
  w.string(r.LoginNonce);
  w.raw(",\"expires\":");
  w.number(r.Expires);
  w.raw(",\"refresh_pending\":");
  w.raw(r.RefreshPending ? "true" : "false");
  w.raw("}");
}

bool Printable(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

// The whole buffer, not just the text: a move or a shorter assignment leaves
// an older text in the part beyond the size.
void wipeText(std::string& s) {
  s.resize(s.capacity());  // within the buffer, no reallocation
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

storedCredentials::~storedCredentials() {
  for (std::string* s : {&Access, &Refresh, &ID, &LoginNonce}) wipeText(*s);
}

storedCredentials storedCredentials::Clone() const {
  storedCredentials c;
  c.Version = Version;
  c.Issuer = Issuer;
  c.ClientID = ClientID;
  c.Subject = Subject;
  c.Key = Key.Clone();
  c.Access = Access;
  c.Refresh = Refresh;
  c.ID = ID;
  c.LoginNonce = LoginNonce;
  c.Expires = Expires;
  c.RefreshPending = RefreshPending;
  c.key = key;
  c.persistencePending = persistencePending;
  return c;
}

void PrintTo(const storedCredentials&, std::ostream* os) {
  *os << "Telvora account credentials [redacted]";
}
std::ostream& operator<<(std::ostream& os, const storedCredentials& c) {
  PrintTo(c, &os);
  return os;
}

base::Result<base::SecretBytes> encodeStoredCredentials(const storedCredentials& record) {
  // Base64 of at most 4096 key bytes; the text is wiped below.
  std::string key64 = base::EncodeBase64(record.Key.view());
  exactWriter sizer(nullptr);
  WriteRecord(sizer, record, key64);
  if (sizer.size() > kMaxCredentialRecord) {
    wipeText(key64);
    return base::Fail(ErrAuthenticationRejected);
  }
  base::SecretBytes out(sizer.size());
  exactWriter writer(&out);
  WriteRecord(writer, record, key64);
  wipeText(key64);
  return out;
}

base::Result<storedCredentials> decodeStoredCredentials(base::ByteView data) {
  const std::string_view text = base::AsString(data);
  if (cspwire::RequireJSONObjectFields(
          text, kMaxCredentialRecord,
          {"version", "issuer", "client_id", "subject", "key", "access", "refresh", "id",
           "login_nonce", "expires", "refresh_pending"}))
    return base::Fail(ErrAuthenticationRejected);
  recordJSON j;
  if (cspwire::DecodeJSONObject(text, kMaxCredentialRecord, j))
    return base::Fail(ErrAuthenticationRejected);
  auto key = base::DecodeBase64Strict(j.Key, kMaxStoredDPoPKey);
  if (!key) return base::Fail(ErrAuthenticationRejected);
  storedCredentials r;
  r.Version = j.Version;
  r.Issuer = j.Issuer;
  r.ClientID = j.ClientID;
  r.Subject = j.Subject;
  r.Key = base::SecretBytes(base::ByteView(*key));
  base::Wipe(*key);
  r.Access = j.Access;
  r.Refresh = j.Refresh;
  r.ID = j.ID;
  r.LoginNonce = j.LoginNonce;
  r.Expires = j.Expires;
  r.RefreshPending = j.RefreshPending;
  return r;
}

bool lowerCaseUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

base::Error checkStoredCredentials(const storedCredentials& r, std::string_view issuer,
                                   std::string_view clientID) {
  if (r.Version != 1 || r.Issuer != issuer || r.ClientID != clientID || !lowerCaseUUID(r.Subject) ||
      !Printable(r.Access, 1, kMaxRecordToken) || !Printable(r.Refresh, 1, kMaxRecordToken) ||
      !Printable(r.ID, 0, kMaxRecordToken) || !Printable(r.LoginNonce, 1, kMaxLoginNonce) ||
      r.Expires <= 0 || r.Key.empty() || r.Key.size() > kMaxStoredDPoPKey)
    return ErrAuthenticationRejected;
  return base::Error();
}

std::string credentialDeleteStatus::Message() const {
  return "system credential store delete failed (OSStatus " + std::to_string(status) + ")";
}

base::Error newCredentialDeleteStatus(std::int32_t status, const base::Error& cause) {
  return base::Error::Typed(std::make_shared<credentialDeleteStatus>(status, cause), cause);
}

std::pair<std::int32_t, bool> CredentialStoreDeleteStatus(const base::Error& err) {
  if (const auto* d = base::As<credentialDeleteStatus>(err)) return {d->status, true};
  return {0, false};
}

// ---- loginPersistenceStore ----

std::shared_ptr<loginPersistenceStore> loginPersistenceStore::sessionStart(
    CredentialStoreFactory factory) {
  std::shared_ptr<loginPersistenceStore> s(new loginPersistenceStore());
  s->sessionStart_ = true;
  s->clean_ = true;
  s->factory_ = std::move(factory);
  return s;
}

std::shared_ptr<loginPersistenceStore> loginPersistenceStore::remembering(
    std::shared_ptr<CredentialStore> protectedStore) {
  std::shared_ptr<loginPersistenceStore> s(new loginPersistenceStore());
  s->protected_ = std::move(protectedStore);
  s->remember_ = true;
  return s;
}

void loginPersistenceStore::resetValueLocked() { value_.Clear(); }

void loginPersistenceStore::replaceValueLocked(base::ByteView bytes) {
  value_.Clear();
  value_ = base::SecretBytes(bytes);
}

base::Result<base::SecretBytes> loginPersistenceStore::Load() {
  std::unique_lock lock(mu_);
  if (closed_) return base::Fail(ErrServiceUnavailable);
  if (sessionStart_ || !remember_) {
    if (!clean_) return base::Fail(ErrServiceUnavailable);
    if (value_.empty()) return base::Fail(ErrNoCredentialsStored);
    return value_.Clone();
  }
  const std::uint64_t noted = generation_;
  std::shared_ptr<CredentialStore> store = protected_;
  lock.unlock();
  if (!store) return base::Fail(ErrServiceUnavailable);
  auto got = store->Load();
  lock.lock();
  if (generation_ != noted || !remember_) {
    if (got) got->Clear();
    return base::Fail(ErrContextChanged);
  }
  return got;
}

base::Error loginPersistenceStore::Save(base::ByteView bytes) {
  if (bytes.empty() || bytes.size() > kMaxCredentialRecord) return ErrAuthenticationRejected;
  std::unique_lock lock(mu_);
  if (closed_) return ErrServiceUnavailable;
  const std::uint64_t n = ++generation_;
  if (remember_) {
    std::shared_ptr<CredentialStore> store = protected_;
    lock.unlock();
    if (!store) return ErrServiceUnavailable;
    base::Error err = store->Save(bytes);
    if (sessionStart_) {
      lock.lock();
      if (closed_ || generation_ != n) return ErrContextChanged;
      if (err) {
        clean_ = false;
      } else {
        replaceValueLocked(bytes);
        clean_ = true;
      }
    }
    return err;
  }
  if (!clean_) return ErrServiceUnavailable;
  replaceValueLocked(bytes);
  return base::Error();
}

base::Error loginPersistenceStore::Delete() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrServiceUnavailable;
  ++generation_;
  resetValueLocked();
  clean_ = false;
  if (sessionStart_) {
    remember_ = false;
    clean_ = true;
    return base::Error();
  }
  std::shared_ptr<CredentialStore> store = protected_;
  lock.unlock();
  base::Error err = store ? store->Delete() : ErrServiceUnavailable;
  lock.lock();
  clean_ = !err;
  return err;
}

base::Error loginPersistenceStore::logout() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrServiceUnavailable;
  if (!(sessionStart_ && remember_)) {
    lock.unlock();
    return Delete();
  }
  ++generation_;
  resetValueLocked();
  clean_ = false;
  std::shared_ptr<CredentialStore> store = protected_;
  lock.unlock();
  if (!store) return ErrServiceUnavailable;
  base::Error err = store->Delete();
  lock.lock();
  if (!err) {
    remember_ = false;
    clean_ = true;
  }
  return err;
}

void loginPersistenceStore::setRemember(bool v) {
  std::lock_guard lock(mu_);
  ++generation_;
  remember_ = v;
}

void loginPersistenceStore::beginProtectedChange() {
  std::lock_guard lock(mu_);
  ++generation_;
  resetValueLocked();
  clean_ = false;
  remember_ = false;
}

base::Result<std::shared_ptr<CredentialStore>> loginPersistenceStore::protectedFor(
    const base::Context& ctx) {
  std::lock_guard factoryHeld(factoryMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_ || ctx.Done()) return base::Fail(ErrServiceUnavailable);
    if (protected_) return protected_;
    if (!sessionStart_ || !factory_) return base::Fail(ErrServiceUnavailable);
  }
  auto made = factory_();
  if (!made) return base::Fail(made.error());
  if (!*made) return base::Fail(ErrServiceUnavailable);
  std::lock_guard lock(mu_);
  if (closed_ || ctx.Done()) return base::Fail(ErrServiceUnavailable);
  protected_ = std::move(*made);
  return protected_;
}

base::Error loginPersistenceStore::PrepareForLogin(const base::Context& ctx) {
  auto store = protectedFor(ctx);
  if (!store) return store.error();
  if (auto* preparer = dynamic_cast<loginCredentialStorePreparer*>(store->get()))
    return preparer->PrepareForLogin(ctx);
  return ctx.Err();
}

base::Result<base::SecretBytes> loginPersistenceStore::loadSaved(
    const base::Context& ctx, const std::function<base::Error()>& check) {
  auto store = protectedFor(ctx);
  if (!store) return base::Fail(store.error());
  if (check) {
    if (base::Error err = check()) return base::Fail(err);
  }
  return (*store)->Load();
}

void loginPersistenceStore::finishSavedRestore(base::ByteView bytes, bool remember) {
  std::lock_guard lock(mu_);
  ++generation_;
  replaceValueLocked(bytes);
  clean_ = true;
  remember_ = remember;
}

void loginPersistenceStore::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ++generation_;
  resetValueLocked();
  clean_ = false;
}

}  // namespace accountsignin
