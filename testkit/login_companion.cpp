#include "testkit/login_companion.h"

#include "base/ct.h"
#include "base/hash.h"
#include "base/random.h"
#include "companion/csplogin/keys.h"
#include "companion/csplogin/messages.h"
#include "companion/cspopaque/login_server.h"
#include "companion/csppostjoin/adoption.h"
#include "companion/csppostjoin/conventions.h"
#include "companion/cspwire/frame.h"
#include "companion/cspwire/join.h"

namespace testkit {

std::uint64_t SecureRecordSequence(base::ByteView payload) {
  std::uint64_t v = 0;
  for (int i = 38; i < 46; ++i) v = v << 8 | payload[i];
  return v;
}

namespace {

base::NullableBytes B(base::ByteView v) { return base::NullableBytes(v); }

base::Result<csplogin::LoginOfferBody> OfferFor(const LoginCompanionConfig& config,
                                                const csplogin::DecodedLoginIntent& intent,
                                                const csplogin::Resolution& r) {
  const csplogin::BindingRecord& rec = r.Record;
  const csplogin::ChannelPlan& plan = r.Plan;
  cspopaque::Context context;
  if (base::Error err = cspwire::UnmarshalExact(rec.OpaqueBinding.Context, context))
    return base::Fail(err);
  base::ByteView companionPublic = config.CompanionPrivate.subspan(32);
  auto fingerprint = cspwire::JoinFingerprint(companionPublic);
  if (!fingerprint) return base::Fail(fingerprint.error());
  auto nowMS = config.Now.UnixMillis();
  if (!nowMS) return base::Fail(nowMS.error());
  const std::uint64_t now = static_cast<std::uint64_t>(*nowMS);
  csplogin::LoginOfferBody o;
  o.Version = 1;
  o.Profile = std::string(csplogin::kLoginProfile);
  o.Suite = std::string(csplogin::kLoginSuite);
  o.Realm = intent.body.Realm;
  o.LoginIntentID = intent.body.LoginIntentID;
  o.LoginOfferID = base::SystemRandom().Draw(32);
  o.AcceptedAtMS = now;
  o.ExpiresAtMS = now + 60000;
  o.CompanionPublicID = rec.CompanionPublicID.Wire();
  o.AgentPublicID = intent.body.AgentPublicID;
  o.CompanionDisplayName = config.CompanionDisplayName;
  o.CompanionPublicKey = B(companionPublic);
  o.CompanionFingerprint = B(*fingerprint);
  o.CompanionNonce = base::SystemRandom().Draw(32);
  o.BootGeneration = B(config.BootGeneration);
  o.CredentialIdentifier = B(rec.OpaqueBinding.CredentialIdentifier);
  o.CredentialGeneration = rec.CredentialGeneration;
  o.BindingRecordHash = B(base::crypto::Sha256(rec.BindingRecordBytes));
  o.ServerSetupGeneration = context.ServerSetupGeneration;
  o.ServerSetupID = context.ServerSetupID;
  o.ConsentRecordHash = B(rec.ConsentRecordHash);
  o.EffectiveGrantDigest = B(rec.EffectiveGrantDigest);
  o.AttachmentID = B(plan.AttachmentID);
  o.ChannelGeneration = plan.ChannelGeneration;
  o.LocalYRequired = plan.LocalYRequired;
  o.LoginIntentBodySHA256 = B(base::crypto::Sha256(intent.envelope.Body));
  o.ChannelSlotID = B(plan.ChannelSlotID);
  return o;
}

template <std::size_t N>
std::array<std::uint8_t, N> Fixed(base::ByteView b) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

}  // namespace

csplogin::DurableCommit DurableCommitFor(const csplogin::Resolution& r, base::ByteView boot,
                                         base::ByteView intentID, base::ByteView offerID,
                                         base::ByteView transcriptHash) {
  csplogin::DurableCommit c;
  c.LoginHandle = r.Record.LoginHandle;
  c.LoginIntentID = Fixed<32>(intentID);
  c.LoginOfferID = Fixed<32>(offerID);
  c.AttachmentID = r.Plan.AttachmentID;
  c.RetiredAttachmentID = r.Plan.RetiredAttachmentID;
  c.RecoveryStatus = r.Plan.RecoveryStatus;
  c.ChannelSlotID = r.Plan.ChannelSlotID;
  c.ExpectedChannelGeneration = r.Plan.ExpectedChannelGeneration;
  c.ChannelGeneration = r.Plan.ChannelGeneration;
  c.BootGeneration = Fixed<16>(boot);
  c.TranscriptHash = Fixed<64>(transcriptHash);
  c.ConsentRecordHash = r.Record.ConsentRecordHash;
  c.EffectiveGrantDigest = r.Record.EffectiveGrantDigest;
  c.CredentialHeadRecordGeneration = r.Plan.CredentialHeadRecordGeneration;
  c.CredentialHeadCommittedDigest = r.Plan.CredentialHeadCommittedDigest;
  return c;
}

LoginCompanionResult RunLoginCompanion(const LoginCompanionConfig& config, base::Reader& in,
                                       base::Writer& out) {
  LoginCompanionResult res;
  auto fail = [&](base::Error err) {
    res.err = std::move(err);
    if (res.channel) res.channel->Close();
    return std::move(res);
  };
  auto intentFrame = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginIntent);
  if (!intentFrame) return fail(intentFrame.error());
  auto intent = csplogin::DecodeLoginIntent(intentFrame->Payload);
  if (!intent) return fail(intent.error());
  auto resolved = config.Store->Resolve(intent->body, config.BootGeneration, config.Now);
  if (!resolved) return fail(resolved.error());
  const csplogin::BindingRecord& rec = resolved->Record;
  res.plan = resolved->Plan;
  // The stored controller key, not the one the intent brings, is what counts.
  if (!base::crypto::ConstantTimeEqual(intent->body.AgentPublicKey, rec.AgentPublicKey))
    return fail(base::Error::New("unknown controller"));
  auto offer = OfferFor(config, *intent, *resolved);
  if (!offer) return fail(offer.error());
  auto offerBytes = csplogin::EncodeLoginOffer(*offer, intent->body, intent->envelope.Body,
                                               config.CompanionPrivate);
  if (!offerBytes) return fail(offerBytes.error());
  auto sent = csplogin::DecodeLoginOffer(*offerBytes, intent->body, intent->envelope.Body);
  if (!sent) return fail(sent.error());
  if (base::Error err = cspwire::WriteFrame(&out, cspwire::KindLoginOffer, *offerBytes))
    return fail(err);

  auto ke1 = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginKE1);
  if (!ke1) return fail(ke1.error());
  auto server = cspopaque::NewLoginServer(rec.ServerSetupSecret.view(),
                                          rec.RegistrationRecord.view(), rec.OpaqueBinding);
  if (!server) return fail(server.error());
  if (!base::crypto::ConstantTimeEqual(server->ID, offer->ServerSetupID))
    return fail(base::Error::New("server setup changed"));
  auto ke2 = server->server->KE2(rec.OpaqueBinding, rec.RegistrationRecord.view(), ke1->Payload);
  if (!ke2) return fail(ke2.error());
  if (base::Error err = cspwire::WriteFrame(&out, cspwire::KindLoginKE2, *ke2)) return fail(err);
  auto ke3 = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginKE3);
  if (!ke3) return fail(ke3.error());
  auto secret = server->server->Finish(ke3->Payload);
  if (!secret) return fail(secret.error());
  const cspopaque::Binding& b = rec.OpaqueBinding;
  auto hash = csplogin::Transcript(intent->envelope.Body, intent->envelope.Signature, ke1->Payload,
                                   sent->envelope.Body, sent->envelope.Signature, *ke2,
                                   ke3->Payload, b.ClientIdentity, b.ServerIdentity, b.Context);
  if (!hash) return fail(hash.error());
  auto keys = csplogin::Derive(secret->view(), *hash);
  secret->Clear();
  if (!keys) return fail(keys.error());
  auto channel = csplogin::NewSecureChannel(csplogin::kRoleTarget, *hash, *keys);
  if (!channel) return fail(channel.error());
  res.channel = std::move(*channel);

  auto receive = [&]() -> base::Result<base::SecretBytes> {
    auto frame = cspwire::ReadExpectedFrame(&in, cspwire::KindLoginSecure);
    if (!frame) return base::Fail(frame.error());
    res.receivedSequences.push_back(SecureRecordSequence(frame->Payload));
    return res.channel->Open(frame->Payload);
  };
  auto send = [&](base::ByteView plaintext) -> base::Error {
    auto payload = res.channel->Seal(plaintext);
    if (!payload) return payload.error();
    res.sentSequences.push_back(SecureRecordSequence(*payload));
    return cspwire::WriteFrame(&out, cspwire::KindLoginSecure, *payload);
  };
  base::ByteView companionKey = keys->CompanionConfirmation.view();
  base::ByteView agentKey = keys->AgentConfirmation.view();

  auto ba = receive();
  if (!ba) return fail(ba.error());
  if (base::Error err =
          csplogin::VerifyBind(csplogin::kRoleController, ba->view(), *hash, rec.AgentPublicKey))
    return fail(err);
  auto bc = csplogin::EncodeBind(csplogin::kRoleTarget, *hash, config.CompanionPrivate);
  if (!bc) return fail(bc.error());
  if (base::Error err = send(*bc)) return fail(err);
  auto fa = receive();
  if (!fa) return fail(fa.error());
  if (base::Error err = csplogin::VerifyAgentFinished(agentKey, fa->view(), *hash, ba->view(), *bc))
    return fail(err);

  const std::uint64_t status = res.plan.RecoveryStatus;
  base::Result<base::Bytes> r = base::Fail("no reconciliation");
  if (status == 2)
    r = csplogin::EncodeDirectStatus2Reconciliation(companionKey, *hash, ba->view(), *bc,
                                                    fa->view(), config.Status2Core);
  else if (status == 1)
    r = csplogin::EncodeReconciliation(companionKey, *hash, ba->view(), *bc, fa->view(), 1,
                                       rec.RecoveryEnrollmentID, rec.RecoveryCommitNonce,
                                       rec.RecoveryReceiptHash, rec.RecoveryAuthorizedBytes);
  else
    r = csplogin::EncodeReconciliation(companionKey, *hash, ba->view(), *bc, fa->view(), 0, {}, {},
                                       {}, {});
  if (!r) return fail(r.error());
  if (base::Error err = send(*r)) return fail(err);
  if (status == 2) {
    res.channel->Close();  // the login ends; the controller retries as a new one
    return res;
  }

  auto y = csplogin::EncodeCompanionReady(companionKey, *hash, ba->view(), *bc, fa->view(), *r,
                                          offer->ConsentRecordHash, offer->EffectiveGrantDigest);
  if (!y) return fail(y.error());
  if (base::Error err = send(*y)) return fail(err);
  auto ka = receive();
  if (!ka) return fail(ka.error());
  if (base::Error err = csplogin::VerifyAgentAck(agentKey, ka->view(), *hash, ba->view(), *bc,
                                                 fa->view(), *r, *y))
    return fail(err);

  const csplogin::DurableCommit commit = DurableCommitFor(
      *resolved, config.BootGeneration, intent->body.LoginIntentID, offer->LoginOfferID, *hash);
  if (base::Error err = config.Store->CommitChannel(commit)) return fail(err);
  res.committed = true;

  csplogin::CommittedChannel committed{offer->AttachmentID, offer->ChannelSlotID,
                                       offer->ChannelGeneration, offer->ConsentRecordHash,
                                       offer->EffectiveGrantDigest};
  base::Result<base::Bytes> message =
      config.ApplicationTarget.empty()
          ? csplogin::EncodeCompanionCommitted(companionKey, *hash, ba->view(), *bc, fa->view(), *r,
                                               *y, ka->view(), committed)
          : csplogin::EncodeCompanionCommittedWithApplication(
                companionKey, *hash, ba->view(), *bc, fa->view(), *r, *y, ka->view(), committed,
                config.ApplicationTarget,
                csppostjoin::domainDigest(csppostjoin::kApplicationAdoptionTargetDomain,
                                          config.ApplicationTarget));
  if (!message) return fail(message.error());
  if (base::Error err = send(*message)) return fail(err);
  return res;
}

}  // namespace testkit
