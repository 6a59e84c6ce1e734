#include "companion/cspwormhole/client.h"

#include <sodium.h>

#include <set>
#include <thread>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/thread_join.h"
#include "companion/cspwire/json_writer.h"
#include "companion/cspwormhole/flat_json.h"
#include "companion/cspwormhole/spake2.h"
#include "companion/cspwormhole/word_tables.h"
#include "companion/cspwormhole/ws_text.h"

namespace cspwormhole {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Mailbox messages that may arrive while a reply is awaited.
constexpr std::size_t kMaxPending = 16;

std::string Command(std::string_view type, const Members& members) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("type");
  w.String(type);
  for (const auto& [k, v] : members) {
    w.Key(k);
    w.String(v);
  }
  w.Key("id");
  w.String(base::ToHex(base::SystemRandom().Draw(2)));
  w.EndObject();
  return out;
}

base::SecretBytes Derive(const base::SecretBytes& key, base::ByteView purpose) {
  auto okm = base::crypto::Hkdf(base::crypto::HashAlgorithm::kSha256, key.view(), {}, purpose, 32);
  return okm ? std::move(*okm) : base::SecretBytes();
}

base::SecretBytes PhaseKey(const base::SecretBytes& key, std::string_view side,
                           std::string_view phase) {
  base::Bytes purpose = base::ToBytes("wormhole:phase:");
  auto s = base::crypto::Sha256(base::AsBytes(side));
  auto p = base::crypto::Sha256(base::AsBytes(phase));
  purpose.insert(purpose.end(), s.begin(), s.end());
  purpose.insert(purpose.end(), p.begin(), p.end());
  return Derive(key, purpose);
}

base::Bytes Seal(const base::SecretBytes& key, std::string_view plaintext) {
  base::Bytes out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size());
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                        out.data(), key.data());
  return out;
}

std::optional<std::string> Open(const base::SecretBytes& key, base::ByteView box) {
  if (key.size() != crypto_secretbox_KEYBYTES ||
      box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;
  std::string out(box.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                 box.data() + crypto_secretbox_NONCEBYTES,
                                 box.size() - crypto_secretbox_NONCEBYTES, box.data(),
                                 key.data()) != 0)
    return std::nullopt;
  return out;
}

std::string ChooseWords(base::Random& random) {
  const auto& t = Tables();
  std::string out;
  for (int i = 0; i < 5; ++i) {
    std::uint8_t b = 0;
    random.Fill(base::MutableByteView(&b, 1));
    if (i) out += "-";
    out += std::string(i % 2 == 0 ? t.oddWord[b] : t.evenWord[b]);
  }
  return out;
}

class Run {
 public:
  Run(base::Context ctx, TransferOptions opt, std::shared_ptr<TextConn> conn,
      base::OneSlot<base::Result<std::string>> allocated, base::OneSlot<base::Error> result)
      : ctx_(std::move(ctx)), opt_(std::move(opt)), conn_(std::move(conn)),
        allocated_(std::move(allocated)), result_(std::move(result)) {}

  void operator()() {
    base::Error err = Body();
    // The message carries the invitation's password: gone with the transfer.
    sodium_memzero(opt_.text.data(), opt_.text.size());
    if (!allocatedSent_) allocated_.Offer(std::unexpected(err ? err : ErrTransferFailed));
    if (mailbox_.size() && !closeSent_) (void)conn_->Send(Command("close", {{"mailbox", mailbox_}, {"mood", err ? mood_ : "happy"}}));
    conn_->Close();
    result_.Offer(err);
  }

 private:
  base::Result<FlatJSON> Next() {
    for (;;) {
      auto text = conn_->Receive();
      if (!text) return std::unexpected(ctx_.Done() ? ctx_.Err() : text.error());
      auto m = ReadFlatJSON(*text);
      if (!m) return std::unexpected(ErrTransferFailed);
      auto type = Member(*m, "type");
      if (type == "ack") continue;
      if (type == "error") return std::unexpected(ErrRendezvousRefused);
      return std::move(*m);
    }
  }

  base::Result<FlatJSON> Await(std::string_view type) {
    for (;;) {
      auto m = Next();
      if (!m) return m;
      if (Member(*m, "type") == "welcome") {
        if (HasMember(*m, "welcome.error")) return std::unexpected(ErrRendezvousRefused);
        continue;
      }
      if (Member(*m, "type") == type) return m;
      if (Member(*m, "type") == "message") {
        // Kept for the phase loop; a server that floods them is refused.
        if (pending_.size() >= kMaxPending) return std::unexpected(ErrTransferFailed);
        pending_.push_back(std::move(*m));
      }
    }
  }

  base::Error Send(std::string_view type, const Members& members) {
    return conn_->Send(Command(type, members));
  }

  base::Error Add(std::string_view phase, base::ByteView body) {
    return Send("add", {{"phase", std::string(phase)}, {"body", base::ToHex(body)}});
  }

  base::Error Body() {
    // The welcome comes first; its error refuses the whole rendezvous.
    const std::string side = base::ToHex(base::SystemRandom().Draw(5));
    std::string bind;
    {
      cspwire::JSONWriter w(bind);
      w.BeginObject();
      w.Key("type"), w.String("bind");
      w.Key("appid"), w.String(opt_.appid);
      w.Key("side"), w.String(side);
      w.Key("client_version"), w.BeginArray(), w.String("python"), w.String("0.12.0"), w.EndArray();
      w.Key("id"), w.String(base::ToHex(base::SystemRandom().Draw(2)));
      w.EndObject();
    }
    if (auto err = conn_->Send(bind)) return err;
    if (auto err = Send("allocate", {})) return err;
    auto allocated = Await("allocated");
    if (!allocated) return allocated.error();
    nameplate_ = std::string(Member(*allocated, "nameplate"));
    if (nameplate_.empty()) return ErrTransferFailed;
    if (auto err = Send("claim", {{"nameplate", nameplate_}})) return err;
    auto claimed = Await("claimed");
    if (!claimed) return claimed.error();
    mailbox_ = std::string(Member(*claimed, "mailbox"));
    if (mailbox_.empty()) return ErrTransferFailed;
    if (auto err = Send("open", {{"mailbox", mailbox_}})) return err;

    const std::string code = nameplate_ + "-" + ChooseWords(base::SystemRandom());
    Spake2Symmetric spake(base::AsBytes(code), base::AsBytes(opt_.appid), base::SystemRandom());
    {
      std::string body;
      cspwire::JSONWriter w(body);
      w.BeginObject();
      w.Key("pake_v1");
      w.String(base::ToHex(spake.Message()));
      w.EndObject();
      if (auto err = Add("pake", base::AsBytes(body))) return err;
    }
    allocatedSent_ = true;
    if (!allocated_.Offer(code)) return ctx_.Done() ? ctx_.Err() : ErrTransferFailed;

    base::SecretBytes key;
    std::string peer;
    std::set<std::string> seen;
    bool confirmed = false;
    for (;;) {
      FlatJSON m;
      if (!pending_.empty()) {
        m = std::move(pending_.front());
        pending_.erase(pending_.begin());
      } else {
        auto next = Await("message");
        if (!next) return next.error();
        m = std::move(*next);
      }
      const std::string msgSide(Member(m, "side"));
      const std::string phase(Member(m, "phase"));
      if (msgSide == side || msgSide.empty()) continue;  // our own echo
      // Only the three phases of a text transfer are read; others are
      // ignored without being remembered.
      if (phase != "pake" && phase != "version" && phase != "0") continue;
      if (peer.empty()) peer = msgSide;
      if (msgSide != peer || !seen.insert(phase).second) continue;
      auto body = base::FromHex(Member(m, "body"));
      if (!body) return ErrTransferFailed;
      if (phase == "pake") {
        auto inner = ReadFlatJSON(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        auto msg = inner ? base::FromHex(Member(*inner, "pake_v1")) : std::nullopt;
        if (!msg) return mood_ = "scary", ErrTransferFailed;
        auto k = spake.Finish(*msg);
        if (!k) return mood_ = "scary", ErrTransferFailed;
        key = std::move(*k);
        if (auto err = Send("release", {{"nameplate", nameplate_}})) return err;
        if (auto err = Add("version", Seal(PhaseKey(key, side, "version"), R"({"app_versions": {}})")))
          return err;
        continue;
      }
      if (key.empty()) continue;  // a phase before the key cannot be read
      auto plain = Open(PhaseKey(key, peer, phase), *body);
      if (!plain) return mood_ = "scary", ErrTransferFailed;
      if (phase == "version") {
        confirmed = true;
        auto verifier = Derive(key, base::AsBytes("wormhole:verifier"));
        if (opt_.verify && !opt_.verify(base::ToHex(verifier.view()))) return mood_ = "errory", ErrTransferFailed;
        std::string offer;
        cspwire::JSONWriter w(offer);
        w.BeginObject();
        w.Key("offer");
        w.BeginObject();
        w.Key("message");
        w.String(opt_.text);
        w.EndObject();
        w.EndObject();
        base::Bytes sealed = Seal(PhaseKey(key, side, "0"), offer);
        sodium_memzero(offer.data(), offer.size());
        if (auto err = Add("0", sealed)) return err;
        continue;
      }
      if (phase == "0" && confirmed) {
        auto answer = ReadFlatJSON(*plain);
        sodium_memzero(plain->data(), plain->size());
        if (!answer || Member(*answer, "answer.message_ack") != "ok") return mood_ = "errory", ErrTransferFailed;
        closeSent_ = true;
        if (auto err = Send("close", {{"mailbox", mailbox_}, {"mood", "happy"}})) return base::Error();
        (void)Await("closed");
        return base::Error();
      }
    }
  }

  base::Context ctx_;
  TransferOptions opt_;
  std::shared_ptr<TextConn> conn_;
  base::OneSlot<base::Result<std::string>> allocated_;
  base::OneSlot<base::Error> result_;
  std::vector<FlatJSON> pending_;
  std::string nameplate_, mailbox_;
  std::string mood_ = "lonely";
  bool allocatedSent_ = false;
  bool closeSent_ = false;
};

}  // namespace

base::Result<std::shared_ptr<Transfer>> Transfer::Start(const base::Context& ctx,
                                                        TransferOptions options) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  auto conn = DialText(ctx, options.url);
  if (!conn) return std::unexpected(conn.error());
  std::shared_ptr<TextConn> shared = std::move(*conn);
  auto transfer = std::make_shared<Transfer>();
  base::OneSlot<base::Result<std::string>> allocated;
  // The context's end closes the connection, which ends the thread's reads;
  // on a worker, as closing may wait on the network.
  std::weak_ptr<TextConn> weak = shared;
  auto watch = std::make_shared<base::ContextCallback>(ctx.OnEndOnWorkers([weak] {
    if (auto c = weak.lock()) c->Close();
  }));
  transfer->thread_ =
      std::thread([run = Run(ctx, std::move(options), shared, allocated, transfer->result_),
                   watch]() mutable {
        run();
        watch->Detach();
      });
  auto code = allocated.Take(base::Context::Background());
  if (!code || !*code) {
    // The thread offers a refusal only on its way out.
    transfer->Wait();
    return std::unexpected(!code ? code.error() : code->error());
  }
  transfer->code_ = std::move(**code);
  return transfer;
}

void Transfer::Wait() {
  std::lock_guard lock(threadMu_);
  base::JoinUnlessOwn(thread_);
}

Transfer::~Transfer() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace cspwormhole
