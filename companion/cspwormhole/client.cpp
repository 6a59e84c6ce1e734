#include "companion/cspwormhole/client.h"

#include <sodium.h>

#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/bytes.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/thread_join.h"
#include "base/timer.h"
#include "base/worker_pool.h"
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
  if (crypto_secretbox_open_easy(
          reinterpret_cast<unsigned char*>(out.data()), box.data() + crypto_secretbox_NONCEBYTES,
          box.size() - crypto_secretbox_NONCEBYTES, box.data(), key.data()) != 0)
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
      : ctx_(std::move(ctx)),
        opt_(std::move(opt)),
        conn_(std::move(conn)),
        allocated_(std::move(allocated)),
        result_(std::move(result)) {}

  void operator()() {
    base::Error err = Body();
    // The message carries the invitation's password: gone with the transfer.
    sodium_memzero(opt_.text.data(), opt_.text.size());
    if (!allocatedSent_) allocated_.Offer(std::unexpected(err ? err : ErrTransferFailed));
    Withdraw();
    result_.Offer(err);
  }

  // The context's end, on a worker: what is held goes back at once, which
  // also wakes the thread's read with the server's replies; the deadline
  // bounds the rest. It is armed first, and the requests are sent without
  // mu_: a server that stops reading holds a send (the thread's under mu_,
  // or these) up to its write deadline, and the deadline's close ends it.
  void ContextEnded() {
    ArmDeadline();
    std::vector<std::string> frames;
    {
      std::lock_guard g(mu_);
      if (finished_) return;
      withdrawing_ = true;
      frames = TakeWithdrawalLocked();
    }
    for (const auto& f : frames) (void)conn_->Send(f);
  }

 private:
  // What our side holds on the server and which of our requests still await
  // their replies. Requests that take or give back a hold are taken under
  // mu_, each once, by the thread or by the context's watcher.
  struct Standing {
    bool allocateSent = false, allocatedSeen = false;
    bool claimSent = false, claimedSeen = false;
    bool releaseSent = false, releasedSeen = false;
    bool closeSent = false, closedSeen = false;
    std::string nameplate, mailbox;
    // As the standard client reports it: lonely until the peer has
    // confirmed the key, happy from then on, scary or errory on a failure.
    std::string mood = "lonely";
  };

  // The requests that give back everything known to be held, in order: the
  // claim that names the mailbox an allocation opened for our side, the
  // nameplate's release and the mailbox's close with the mood. Each is
  // taken once; the caller sends them. Under mu_.
  std::vector<std::string> TakeWithdrawalLocked() {
    std::vector<std::string> frames;
    if (!s_.nameplate.empty()) {
      if (!s_.claimSent)
        s_.claimSent = true, frames.push_back(Command("claim", {{"nameplate", s_.nameplate}}));
      if (!s_.releaseSent)
        s_.releaseSent = true, frames.push_back(Command("release", {{"nameplate", s_.nameplate}}));
    }
    if (!s_.mailbox.empty() && !s_.closeSent) {
      s_.closeSent = true;
      frames.push_back(Command("close", {{"mailbox", s_.mailbox}, {"mood", s_.mood}}));
    }
    return frames;
  }

  bool AwaitingLocked() const {
    return (s_.allocateSent && !s_.allocatedSeen) || (s_.claimSent && !s_.claimedSeen) ||
           (s_.releaseSent && !s_.releasedSeen) || (s_.closeSent && !s_.closedSeen);
  }

  // A stalled server cannot keep the transfer: the connection is closed
  // kWithdrawLimit after the withdrawal began, whatever is still unanswered.
  void ArmDeadline() {
    std::lock_guard g(deadlineMu_);
    if (deadlineArmed_) return;
    deadlineArmed_ = true;
    std::weak_ptr<TextConn> weak = conn_;
    deadline_ = base::SharedTimers().After(kWithdrawLimit, [weak] {
      base::SharedWorkers().Post([weak] {
        if (auto c = weak.lock()) c->Close();
      });
    });
  }

  // The transfer's end, whichever way: withdraw, read the replies until
  // none is awaited (or the deadline closes the connection), then close.
  void Withdraw() {
    ArmDeadline();
    {
      std::lock_guard g(mu_);
      withdrawing_ = true;
    }
    for (;;) {
      std::vector<std::string> frames;
      bool awaiting = false;
      {
        std::lock_guard g(mu_);
        frames = TakeWithdrawalLocked();
        awaiting = AwaitingLocked();
      }
      for (const auto& f : frames) (void)conn_->Send(f);
      if (!awaiting) break;
      auto text = conn_->Receive();
      auto m = text ? ReadFlatJSON(*text) : std::nullopt;
      if (!m) break;
      Record(*m);
    }
    {
      std::lock_guard g(mu_);
      finished_ = true;
    }
    {
      std::lock_guard g(deadlineMu_);
      deadline_.Stop();
    }
    conn_->Close();
  }

  // Notes the server's replies to the requests of the standing.
  void Record(const FlatJSON& m) {
    const std::string_view type = Member(m, "type");
    std::lock_guard g(mu_);
    if (type == "allocated" && s_.allocateSent && !s_.allocatedSeen) {
      s_.allocatedSeen = true;
      s_.nameplate = std::string(Member(m, "nameplate"));
    } else if (type == "claimed" && s_.claimSent && !s_.claimedSeen) {
      s_.claimedSeen = true;
      s_.mailbox = std::string(Member(m, "mailbox"));
    } else if (type == "released") {
      s_.releasedSeen = true;
    } else if (type == "closed") {
      s_.closedSeen = true;
    } else if (type == "error") {
      // A refused request is answered too.
      const std::string_view orig = Member(m, "orig.type");
      if (orig == "allocate") s_.allocatedSeen = true;
      if (orig == "claim") s_.claimedSeen = true;
      if (orig == "release") s_.releasedSeen = true;
      if (orig == "close") s_.closedSeen = true;
    }
  }

  base::Error Fail(std::string_view mood) {
    std::lock_guard g(mu_);
    s_.mood = std::string(mood);
    return ErrTransferFailed;
  }

  base::Result<FlatJSON> Next() {
    for (;;) {
      // Once the context has ended, only the withdrawal reads on.
      if (ctx_.Done()) return std::unexpected(ctx_.Err());
      auto text = conn_->Receive();
      if (!text) return std::unexpected(ctx_.Done() ? ctx_.Err() : text.error());
      auto m = ReadFlatJSON(*text);
      if (!m) return std::unexpected(ErrTransferFailed);
      Record(*m);
      if (ctx_.Done()) return std::unexpected(ctx_.Err());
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

  // Sends from the transfer's own steps go out under mu_ and only before
  // the withdrawal began: none may follow our close (an open would hold the
  // mailbox again, an add would leave a message in it). Under mu_.
  base::Error SendLocked(std::string_view type, const Members& members) {
    if (withdrawing_) return ctx_.Done() ? ctx_.Err() : ErrTransferFailed;
    return conn_->Send(Command(type, members));
  }

  base::Error Send(std::string_view type, const Members& members) {
    std::lock_guard g(mu_);
    return SendLocked(type, members);
  }

  // A request that takes or gives back a hold: sent once, its flag set.
  base::Error Request(std::string_view type, const Members& members, bool Standing::* sent) {
    std::lock_guard g(mu_);
    if (withdrawing_) return SendLocked(type, members);  // refused
    if (s_.*sent) return base::Error();
    s_.*sent = true;
    return SendLocked(type, members);
  }

  std::string Held(std::string Standing::* what) {
    std::lock_guard g(mu_);
    return s_.*what;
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
    if (ctx_.Done()) return ctx_.Err();
    if (auto err = conn_->Send(bind)) return err;
    if (ctx_.Done()) return ctx_.Err();
    if (auto err = Request("allocate", {}, &Standing::allocateSent)) return err;
    auto allocated = Await("allocated");
    if (!allocated) return allocated.error();
    const std::string nameplate = Held(&Standing::nameplate);
    if (nameplate.empty()) return ErrTransferFailed;
    if (auto err = Request("claim", {{"nameplate", nameplate}}, &Standing::claimSent)) return err;
    auto claimed = Await("claimed");
    if (!claimed) return claimed.error();
    const std::string mailbox = Held(&Standing::mailbox);
    if (mailbox.empty()) return ErrTransferFailed;
    if (auto err = Send("open", {{"mailbox", mailbox}})) return err;

    const std::string code = nameplate + "-" + ChooseWords(base::SystemRandom());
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
        auto inner = ReadFlatJSON(
            std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        auto msg = inner ? base::FromHex(Member(*inner, "pake_v1")) : std::nullopt;
        if (!msg) return Fail("scary");
        auto k = spake.Finish(*msg);
        if (!k) return Fail("scary");
        key = std::move(*k);
        if (auto err = Request("release", {{"nameplate", nameplate}}, &Standing::releaseSent))
          return err;
        if (auto err =
                Add("version", Seal(PhaseKey(key, side, "version"), R"({"app_versions": {}})")))
          return err;
        continue;
      }
      if (key.empty()) continue;  // a phase before the key cannot be read
      auto plain = Open(PhaseKey(key, peer, phase), *body);
      if (!plain) return Fail("scary");
      if (phase == "version") {
        confirmed = true;
        {
          std::lock_guard g(mu_);
          s_.mood = "happy";
        }
        auto verifier = Derive(key, base::AsBytes("wormhole:verifier"));
        if (opt_.verify && !opt_.verify(base::ToHex(verifier.view()))) return Fail("errory");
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
        if (!answer || Member(*answer, "answer.message_ack") != "ok") return Fail("errory");
        // Delivered: the withdrawal closes the mailbox "happy".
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
  bool allocatedSent_ = false;
  std::mutex mu_;  // over s_, withdrawing_, finished_ and the thread's sends
  Standing s_;
  bool withdrawing_ = false;  // from the withdrawal's start: the thread sends nothing more
  bool finished_ = false;
  std::mutex deadlineMu_;  // over deadline_ and deadlineArmed_; held across no I/O
  base::Timer deadline_;
  bool deadlineArmed_ = false;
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
  auto run = std::make_shared<Run>(ctx, std::move(options), shared, allocated, transfer->result_);
  // The context's end withdraws what is held, on a worker, as sending may
  // wait on the network; the server's replies end the thread's reads.
  std::weak_ptr<Run> weak = run;
  auto watch = std::make_shared<base::ContextCallback>(ctx.OnEndOnWorkers([weak] {
    if (auto r = weak.lock()) r->ContextEnded();
  }));
  transfer->thread_ = std::thread([run, watch] {
    (*run)();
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
