#!/usr/bin/python3
"""Known answers for the Mobile rendezvous records: the admission proposal and
its digest, the registration proof bodies and proofs of both roles, and the
registry's Mobile relay ticket, computed here with cbor2 (canonical) and
python3-cryptography from the record tables alone, sharing no code with the
companion.

Keys, bindings and challenges are those of wire_vectors.py (the test trust
factory's named keys). Prints one "name hex" line per value; the output is
committed as mobile_vectors.txt.
"""
from wire_vectors import (AUDIENCE, DAY, T0, binding, challenge, dumps, fill, key, key_id,
                          out, sha256, signed)

NODE_ENDPOINT_ID_LABEL = b"QS Security node endpoint id v1\x00"
PROOF_LABEL = b"DA Roroza Relay registration proof v2\x00"
TICKET_LABEL = b"DA Roroza Relay registration ticket v2\x00"

# The prefix lengths the signature table gives.
assert len(PROOF_LABEL) == 38 and len(TICKET_LABEL) == 39


def relay_endpoint(host, node_key_name):
    """A security node's relay endpoint: public, any address, "wss", a system
    TLS profile, its node key digest; the id over the node endpoint label."""
    _, node_public = key(node_key_name)
    e = {1: "QS fixed service endpoint v1", 3: "relay_frame_service_v2", 4: "dns_a_label",
         5: host, 6: 443, 7: "public_global",
         8: [{1: "ipv4", 2: bytes(4), 3: 0}, {1: "ipv6", 2: bytes(16), 3: 0}],
         9: sha256(node_public), 10: "wss",
         11: {1: "Telvora endpoint TLS profile v1", 2: "system", 3: host, 4: [], 5: b""}}
    items = [e[3], e[4], e[5], e[6], e[7], e[8], e[9], "QS carrier v1", e[10],
             "Telvora endpoint TLS profile v1", e[11]]
    e[2] = sha256(NODE_ENDPOINT_ID_LABEL + dumps(items))
    return e


def proof_body(role, requester, action, proposal, release):
    return dumps({1: "DA Roroza Relay registration proof v2", 2: 2, 3: role, 4: proposal,
                  5: dumps(requester), 6: challenge(requester, action), 7: release,
                  8: T0, 9: T0 + 300000})


def main():
    phone = binding("phone", "mobile", 555000111, "Field Phone", 1, T0 - DAY)
    agent = binding("agent", "agent", 987654321, "Support Phone", 1, T0 - DAY)
    release = b"phone release statement"

    proposal = dumps({
        1: "DA Roroza Relay admission proposal v1", 2: 1,
        3: {1: AUDIENCE, 2: fill(0x71), 3: fill(0x72), 4: sha256(release)},
        4: phone, 5: "production", 6: relay_endpoint("relay.example", "security-node"),
        7: 4, 8: fill(0x73)})
    assert 1 <= len(proposal) <= 8192
    out("proposal", proposal)
    out("proposal_sha256", sha256(proposal))

    endpoint_body = proof_body("endpoint", phone, "rendezvous_endpoint", proposal, release)
    out("endpoint_body", endpoint_body)
    endpoint_proof = signed("phone", PROOF_LABEL, endpoint_body)
    out("endpoint_proof", endpoint_proof)
    controller_body = proof_body("controller", agent, "rendezvous_controller", proposal,
                                 release)
    out("controller_body", controller_body)
    out("controller_proof", signed("agent", PROOF_LABEL, controller_body))

    # The registry's ticket for the phone's proof, issued 1000 ms after it.
    relay = relay_endpoint("relay.example", "security-node")
    ticket_body = dumps({
        1: "DA Roroza Relay registration ticket v2", 2: 2, 3: AUDIENCE,
        4: key_id("registry-a"), 5: sha256(endpoint_proof), 6: "endpoint",
        7: sha256(proposal), 8: fill(0x73), 9: fill(0x72), 10: relay[2],
        11: sha256(dumps(phone)), 12: sha256(dumps(phone)), 13: sha256(release),
        14: fill(0x74), 15: T0 + 1000, 16: T0 + 31000})
    out("ticket_body", ticket_body)
    out("ticket", signed("registry-a", TICKET_LABEL, ticket_body))


if __name__ == "__main__":
    main()
