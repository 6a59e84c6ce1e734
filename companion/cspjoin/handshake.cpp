#include "companion/cspjoin/handshake.h"

#include <algorithm>

#include "base/hash.h"
#include "companion/cspwire/cbor.h"

namespace cspjoin {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;
using base::SecretBytes;

Bytes NoisePrologue(ByteView t0) {
  auto digest = base::crypto::Sha256(t0);
  return base::Concat({base::AsBytes(kNoisePrologueLabel), digest});
}

Result<std::unique_ptr<Handshake>> NewHandshake(Role role, ByteView t0, base::Random& random) {
  if (!validRole(role) || t0.empty()) return base::Fail(ErrHandshakeInputs);
  return std::make_unique<Handshake>(role, NoisePrologue(t0), random);
}

Handshake::Handshake(Role role, ByteView prologue, base::Random& random) : role_(role) {
  state_.emplace(role == RoleAgent, prologue, random);
}

Error Handshake::ReadMessage1(ByteView message) {
  std::lock_guard lock(mu_);
  if (!state_ || completed_ || role_ != RoleCompanion || state_->MessagesProcessed() != 0 ||
      message.size() != kNoiseMessage1Size) {
    state_.reset();
    return ErrNoiseMessage1;
  }
  auto payload = state_->ReadMessage(message);
  if (!payload || !payload->empty() || state_->Finished()) {
    state_.reset();
    return ErrNoiseMessage1;
  }
  return Error();
}

std::unique_ptr<SplitPair> Handshake::MakePair() {
  auto split = state_->TakeSplit();
  if (!split) return nullptr;
  return std::make_unique<SplitPair>(role_, std::move(split->first), std::move(split->second),
                                     state_->HandshakeHash());
}

Result<Message2> Handshake::WriteMessage2() {
  std::lock_guard lock(mu_);
  if (!state_ || completed_ || role_ != RoleCompanion || state_->MessagesProcessed() != 1)
    return base::Fail(ErrNoiseMessage2State);
  auto message = state_->WriteMessage({});
  std::unique_ptr<SplitPair> pair;
  if (message && message->size() == kNoiseMessage2Size) pair = MakePair();
  if (!pair) {
    state_.reset();
    return base::Fail(ErrNoiseMessage2Failed);
  }
  completed_ = true;
  state_.reset();
  return Message2{std::move(*message), std::move(pair)};
}

Result<Bytes> Handshake::WriteMessage1() {
  std::lock_guard lock(mu_);
  if (!state_ || completed_ || role_ != RoleAgent || state_->MessagesProcessed() != 0) {
    state_.reset();
    return base::Fail(ErrNoiseMessage1Failed);
  }
  auto message = state_->WriteMessage({});
  if (!message || message->size() != kNoiseMessage1Size) {
    state_.reset();
    return base::Fail(ErrNoiseMessage1Failed);
  }
  return message;
}

Result<std::unique_ptr<SplitPair>> Handshake::ReadMessage2(ByteView message) {
  std::lock_guard lock(mu_);
  std::unique_ptr<SplitPair> pair;
  if (state_ && !completed_ && role_ == RoleAgent && state_->MessagesProcessed() == 1 &&
      message.size() == kNoiseMessage2Size) {
    auto payload = state_->ReadMessage(message);
    if (payload && payload->empty()) pair = MakePair();
  }
  state_.reset();
  if (!pair) return base::Fail(ErrNoiseMessage2);
  completed_ = true;
  return pair;
}

SplitPair::SplitPair(Role role, noise::CipherState split1, noise::CipherState split2,
                     const std::array<std::uint8_t, 32>& channelBinding)
    : role_(role),
      split1_(std::move(split1)),
      split2_(std::move(split2)),
      channelBinding_(channelBinding.begin(), channelBinding.end()) {}

Result<Exported> SplitPair::ExportAndRekey() {
  std::lock_guard lock(mu_);
  if (consumed_ || !split1_ || !split2_ || !split1_->HasKey() || !split2_->HasKey() ||
      channelBinding_.size() != 32)
    return base::Fail(ErrSplitPairConsumed);
  consumed_ = true;

  Exported out;
  out.role = role_;
  std::copy(channelBinding_.begin(), channelBinding_.end(), out.ChannelBinding.begin());
  {
    SecretBytes keys(64);
    std::copy(split1_->Key().begin(), split1_->Key().end(), keys.data());
    std::copy(split2_->Key().begin(), split2_->Key().end(), keys.data() + 32);
    // HkdfExtract returns a wiping buffer of exactly 32 bytes; `keys` is wiped
    // when this block ends, on every path.
    out.JoinExporter = base::crypto::HkdfExtract(base::crypto::HashAlgorithm::kSha256,
                                                 channelBinding_, keys.view());
  }
  noise::CipherState s1 = std::move(*split1_), s2 = std::move(*split2_);
  split1_.reset();
  split2_.reset();
  base::Wipe(channelBinding_);
  channelBinding_.clear();
  if (Error err = s1.Rekey()) return base::Fail(err);
  if (Error err = s2.Rekey()) return base::Fail(err);
  out.transport = std::make_unique<Transport>(role_, std::move(s1), std::move(s2));
  return out;
}

Result<Transcript> JoinTranscript(ByteView t0, ByteView message1, ByteView message2,
                                  ByteView channelBinding) {
  if (t0.empty() || message1.size() != kNoiseMessage1Size ||
      message2.size() != kNoiseMessage2Size || channelBinding.size() != 32)
    return base::Fail(ErrTranscriptInputs);
  Transcript out;
  out.encoded = cspwire::MarshalByteStrings({t0, message1, message2, channelBinding});
  out.hash = base::crypto::Sha256({base::AsBytes(kCompositeTranscriptLabel), out.encoded});
  return out;
}

std::string SASText(ByteView sasBytes) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 5 && i < sasBytes.size(); ++i) bits = (bits << 8) | sasBytes[i];
  std::string out(8, 'A');
  for (int i = 0; i < 8; ++i) out[i] = kSASAlphabet[(bits >> (35 - 5 * i)) & 31];
  bits = 0;
  return out;
}

void Derived::Clear() {
  AgentConfirmation.Clear();
  CompanionConfirmation.Clear();
  SASBytes.Clear();
  std::fill(SAS.begin(), SAS.end(), '\0');
  SAS.clear();
}

void PrintTo(const Derived& d, std::ostream* os) { *os << "cspjoin::Derived [redacted]"; }
void PrintTo(const Exported& e, std::ostream* os) { *os << "cspjoin::Exported [redacted]"; }

Result<Derived> Derive(ByteView joinExporter, ByteView transcriptHash) {
  if (joinExporter.size() != 32 || transcriptHash.size() != 32) return base::Fail(ErrDeriveInputs);
  auto expand = [&](std::string_view label, std::size_t length) {
    Bytes info = base::Concat({base::AsBytes(label), transcriptHash});
    return base::crypto::HkdfExpand(base::crypto::HashAlgorithm::kSha256, joinExporter, info,
                                    length);
  };
  // Results that fail part-way are dropped here, and SecretBytes wipes them.
  auto agent = expand(kAgentConfirmationLabel, 32);
  if (!agent) return base::Fail(agent.error());
  auto companion = expand(kCompanionConfirmationLabel, 32);
  if (!companion) return base::Fail(companion.error());
  auto sas = expand(kSASLabel, 5);
  if (!sas) return base::Fail(sas.error());
  Derived out;
  out.SAS = SASText(sas->view());
  out.AgentConfirmation = std::move(*agent);
  out.CompanionConfirmation = std::move(*companion);
  out.SASBytes = std::move(*sas);
  return out;
}

}  // namespace cspjoin
