#!/usr/bin/python3
"""Known answers for the registry service wire, identity claims and lookups, the
time operation's payloads, relay registration proofs and tickets and the
post-join rendezvous records, computed here with cbor2 (canonical) and
python3-cryptography from the record tables alone, sharing no code with the
companion.

Keys are the test trust factory's named keys: seed = SHA-256(b"testkit trust
factory key" + 0x00 + name). Prints one "name hex" line per value; the output is
committed as wire_vectors.txt.
"""
import hashlib

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

T0 = 1767225600000  # 2026-01-01T00:00:00Z
DAY = 86400000
AUDIENCE = "registry.test"
REALM = "test.realm"

FINGERPRINT_LABEL = b"QS link_join_v1 Ed25519 identity\x00"
KEY_ID_LABEL = b"QS public identity Registry signing key id v1\x00"
RESPONSE_LABEL = b"QS public identity service response v2\x00"
CLAIM_LABEL = b"QS public identity ownership proof v1\x00"
LOOKUP_LABEL = b"QS public identity authenticated lookup v1\x00"
PROOF_LABEL = b"QS Relay registration proof v2\x00"
TICKET_LABEL = b"QS Relay registration ticket v2\x00"
PJ_PROOF_LABEL = b"QS post-Join rendezvous proof v1\x00"
PJ_TICKET_LABEL = b"QS post-Join Relay ticket v1\x00"
OWNERSHIP_LABEL = b"QS public identity challenge request ownership v2\x00"
FRAME_PREFIX = b"QS-REGISTRY/2 client "
TIME_LABEL = "QS Registry authenticated time reference v1"

# The prefix lengths the record tables give.
assert len(RESPONSE_LABEL) == 39 and len(CLAIM_LABEL) == 38 and len(LOOKUP_LABEL) == 43
assert len(PROOF_LABEL) == 31 and len(TICKET_LABEL) == 32
assert len(PJ_PROOF_LABEL) == 33 and len(PJ_TICKET_LABEL) == 29


def key(name):
    seed = hashlib.sha256(b"testkit trust factory key\x00" + name.encode()).digest()
    private = Ed25519PrivateKey.from_private_bytes(seed)
    return private, private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def dumps(value):
    return cbor2.dumps(value, canonical=True)


def sha256(data):
    return hashlib.sha256(data).digest()


def fill(b):
    return bytes([b]) * 32


def out(name, data):
    print(name, data.hex())


def key_id(name):
    _, public = key(name)
    return sha256(KEY_ID_LABEL + dumps([AUDIENCE, public]))


def binding(name, kind, public_id, display, generation, registered):
    _, public = key(name)
    return {1: "QS public identity binding v1", 2: REALM, 3: kind, 4: public_id, 5: display,
            6: public, 7: sha256(FINGERPRINT_LABEL + public), 8: generation, 9: registered}


def challenge(who, action):
    return {1: "QS public identity challenge v2", 2: AUDIENCE, 3: REALM, 4: action,
            5: who[4], 6: bytes([0x4E]) * 32, 7: T0 + 300000}


def request(operation, payload, issued, request_id=fill(0x52), expires=None):
    return {1: "QS public identity service request v2", 2: 2, 3: operation, 4: AUDIENCE,
            5: request_id, 6: payload, 7: issued, 8: issued + 30000 if expires is None else expires}


def answer(req, result, issued=None, expires=None):
    return {1: "QS public identity service response v2", 2: 2, 3: req[3],
            4: "ok" if result else "unavailable", 5: AUDIENCE, 6: key_id("registry-a"),
            7: sha256(dumps(req)), 8: req[7] if issued is None else issued,
            9: req[8] if expires is None else expires, 10: result}


def signed(key_name, label, body):
    private, _ = key(key_name)
    return dumps({1: body, 2: private.sign(label + body)})


def main():
    companion_key, _ = key("companion")
    agent_key, _ = key("agent")
    registry_key, _ = key("registry-a")
    companion = binding("companion", "companion", 123456789, "Workstation", 1, T0 - 3600000)
    agent = binding("agent", "agent", 987654321, "Support Phone", 1, T0 - DAY)

    # Identity challenges, claims and lookups.
    out("challenge_request", dumps({1: REALM, 2: "register", 3: 123456789}))
    register = challenge(companion, "register")
    out("challenge_register", dumps(register))
    claim_input = CLAIM_LABEL + dumps({1: register, 2: companion, 3: 0})
    out("claim_signing_input", claim_input)
    claim = {1: register, 2: companion, 3: 0, 4: companion_key.sign(claim_input)}
    out("claim", dumps(claim))
    lookup_challenge = challenge(companion, "lookup")
    lookup_input = LOOKUP_LABEL + dumps({1: lookup_challenge, 2: companion, 3: agent})
    out("lookup_signing_input", lookup_input)
    out("lookup", dumps({1: lookup_challenge, 2: companion, 3: agent,
                         4: companion_key.sign(lookup_input)}))

    # A "commit" request and the registry's signed answer.
    commit = request("commit", dumps(claim), T0 + 1000)
    out("commit_request", dumps(commit))
    body = dumps(answer(commit, b"\xa0"))
    out("commit_response_body", body)
    out("commit_response_signature", registry_key.sign(RESPONSE_LABEL + body))
    out("commit_response", dumps({1: body, 2: registry_key.sign(RESPONSE_LABEL + body)}))

    # The fields written only when present: owner fields on a challenge, a
    # grant and release on a ticket request.
    owned = request("challenge", dumps({1: REALM, 2: "register", 3: 123456789}), T0 + 1000)
    owned[9] = dumps(companion)
    owned[10] = bytes([0x5A]) * 64
    out("owned_challenge_request", dumps(owned))
    # The owner signs the whole request before its signature field exists; the
    # client then frames it with the header line and the length.
    owner_signed = request("challenge", dumps({1: REALM, 2: "register", 3: 123456789}),
                           T0 + 1000)
    owner_signed[9] = dumps(companion)
    ownership_input = OWNERSHIP_LABEL + dumps(owner_signed)
    out("ownership_signing_input", ownership_input)
    owner_signed[10] = companion_key.sign(ownership_input)
    owner_signed_bytes = dumps(owner_signed)
    out("owner_signed_challenge_request", owner_signed_bytes)
    nonce = bytes(range(32))
    out("framed_owner_signed_challenge", FRAME_PREFIX + nonce.hex().encode() + b"\n" +
        len(owner_signed_bytes).to_bytes(4, "big") + owner_signed_bytes)
    granted = request("rendezvous_ticket", b"\xa0", T0 + 1000)
    granted[11] = "grant.text"
    granted[12] = b"\x01\x02\x03"
    out("granted_ticket_request", dumps(granted))

    # The time operation.
    nonce = fill(0x52)
    time_payload = dumps({1: TIME_LABEL, 2: nonce})
    out("time_request_payload", time_payload)
    time_req = request("time_reference", time_payload, 1, request_id=nonce, expires=30001)
    out("time_request", dumps(time_req))
    time_result = dumps({1: TIME_LABEL, 2: nonce, 3: T0 + 2000})
    out("time_result", time_result)
    out("time_response_body", dumps(answer(time_req, time_result, T0 + 2000, T0 + 32000)))

    # Small payloads.
    out("media_transport_payload", dumps({1: "QS Registry Media transport request v1"}))
    out("relay_recommendation_payload", dumps({1: "QS Relay recommendation request v1",
                                               2: "test"}))
    out("node_trust_by_id", dumps({1: "QS Security node trust request v1", 2: "production",
                                   3: fill(0x45)}))
    out("node_trust_by_address", dumps({1: "QS Security node trust request v1", 2: "test",
                                        4: "relay.test", 5: 443}))

    # Relay registration proof and ticket ("endpoint": the companion itself).
    companion_bytes = dumps(companion)
    proof_body = dumps({1: "QS Relay registration proof v2", 2: 2, 3: "endpoint",
                        4: fill(0x41), 5: fill(0x42), 6: fill(0x43), 7: fill(0x44),
                        8: sha256(companion_bytes), 9: companion_bytes, 10: companion_bytes,
                        11: challenge(companion, "rendezvous_endpoint"), 12: T0 + 1000,
                        13: T0 + 301000})
    out("rendezvous_proof_body", proof_body)
    proof = signed("companion", PROOF_LABEL, proof_body)
    out("rendezvous_proof", proof)
    ticket_body = dumps({1: "QS Relay registration ticket v2", 2: 2, 3: AUDIENCE,
                         4: key_id("registry-a"), 5: sha256(proof), 6: "endpoint",
                         7: fill(0x41), 8: fill(0x42), 9: fill(0x43), 10: fill(0x44),
                         11: sha256(companion_bytes), 12: sha256(companion_bytes),
                         13: fill(0x54), 14: T0 + 2000, 15: T0 + 32000})
    out("relay_ticket", signed("registry-a", TICKET_LABEL, ticket_body))

    # Post-join: the agent asks for the retry route with its release.
    capability = bytes(range(40))
    release = bytes(range(100, 140))
    pj_body = dumps({1: "QS post-Join rendezvous proof v1", 2: 1, 3: AUDIENCE,
                     4: "controller", 5: "status2_normal_retry", 6: capability,
                     7: sha256(capability), 8: dumps(agent), 9: companion_bytes,
                     10: dumps(challenge(agent, "post_join_rendezvous_controller")),
                     11: release, 12: T0 + 1000, 13: T0 + 31000})
    out("post_join_proof_body", pj_body)
    pj_proof = signed("agent", PJ_PROOF_LABEL, pj_body)
    out("post_join_proof", pj_proof)
    out("post_join_request", dumps({1: "QS post-Join rendezvous ticket request v1", 2: 1,
                                    3: pj_proof, 4: sha256(pj_proof)}))
    pj_ticket_body = dumps({
        1: "QS post-Join Relay ticket v1", 2: 1, 3: AUDIENCE, 4: key_id("registry-a"),
        5: sha256(pj_proof), 6: sha256(capability), 7: "controller", 8: "status2_normal_retry",
        9: fill(0x61), 10: fill(0x62), 11: fill(0x63), 12: fill(0x64), 13: sha256(release),
        14: 3, 15: fill(0x65), 16: fill(0x66), 17: fill(0x67), 18: "test", 19: 7,
        20: fill(0x68), 21: 5, 22: fill(0x69), 23: fill(0x6A), 24: fill(0x6B), 25: fill(0x6C),
        26: fill(0x6D), 27: 1, 28: T0 + 2000, 29: T0 + 32000})
    pj_ticket = signed("registry-a", PJ_TICKET_LABEL, pj_ticket_body)
    out("post_join_ticket", pj_ticket)
    out("post_join_success", dumps({1: "QS post-Join rendezvous ticket response v1", 2: 1,
                                    3: pj_ticket, 4: sha256(pj_ticket)}))
    # An endpoint's primary ticket carries null for the release digest.
    primary_body = dumps({1: "QS post-Join rendezvous proof v1", 2: 1, 3: AUDIENCE,
                          4: "endpoint", 5: "primary_login", 6: capability,
                          7: sha256(capability), 8: companion_bytes, 9: dumps(agent),
                          10: dumps(challenge(companion, "post_join_rendezvous_endpoint")),
                          11: b"", 12: T0 + 1000, 13: T0 + 31000})
    out("post_join_primary_proof_body", primary_body)
    primary_proof = signed("companion", PJ_PROOF_LABEL, primary_body)
    primary_ticket = dict(cbor2.loads(pj_ticket_body))
    primary_ticket.update({5: sha256(primary_proof), 7: "endpoint", 8: "primary_login",
                           13: None})
    out("post_join_primary_ticket_body", dumps(primary_ticket))
    out("post_join_registration", dumps({1: "QS post-Join Relay registration v1", 2: 1,
                                         3: "controller", 4: "status2_normal_retry",
                                         5: pj_proof, 6: pj_ticket, 7: sha256(capability),
                                         8: sha256(release)}))


if __name__ == "__main__":
    main()
