#!/usr/bin/python3
"""Writes prompts.json: the join, login and handover prompts of the lane's
prompt-encoding fixture, from the encoding rules alone (arrays of integers
for 32- and 16-byte values, RFC 3339 times with up to nine fractional
digits, integer nanoseconds, null for absent lists and records, padded
standard base64 images, the handover prompt's members in name order).

usage: make_prompts.py > prompts.json
"""
import base64
import datetime
import json


def rfc3339(unix_ns):
    seconds, nanos = divmod(unix_ns, 10**9)
    t = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if nanos:
        text += "." + ("%09d" % nanos).rstrip("0")
    return text + "Z"


def seq(n, start):
    return [(start + i) % 256 for i in range(n)]


PNG = bytes([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00])

card = {
    "name": "Ann Example",
    "company": "Example Works",
    "contact_email": "ann@example.test",
    "phone": "+49 30 1234",
    "email_confirmed": True,
    "issued_at": rfc3339(1798390000123456789),
    "valid_until": rfc3339(1798400000500000000),
    "avatar_png": base64.b64encode(PNG).decode(),
    "company_logo_png": base64.b64encode(PNG[:4]).decode(),
}

join_offer = {
    "OfferID": seq(32, 1),
    "AgentPublicID": 4100,
    "AgentDisplayName": "agent",
    "AgentFingerprint": seq(32, 40),
    "CompanionPublicID": 4200,
    "CompanionDisplayName": "companion",
    "CompanionFingerprint": seq(32, 80),
    "RequestedGrantDigest": seq(32, 120),
    "EffectiveGrantDigest": seq(32, 160),
    "ExpiresAt": rfc3339(1798390600000000000),
    "Mode": "interactive",
    "HasPresentation": True,
    "PresentationSHA256": seq(32, 200),
    "HasCustomerRuntimePolicy": False,
}

join = {
    "card": card,
    "Offer": join_offer,
    "SAS": "ABCD2345",
    "Transcript": seq(32, 99),
    "Candidate": None,  # the record's candidate, set below
    "Cooperative": None,
    "Reconciliation": False,
    "OtherConnections": 1,
}

login_offer = {
    "OfferID": seq(32, 3),
    "AttachmentID": seq(32, 7),
    "RetiredAttachmentID": seq(32, 0),
    "ChannelSlotID": seq(32, 11),
    "Generation": 9,
    "LocalYRequired": True,
    "ExpiresAt": rfc3339(1798390600000000001),
}

MOBILE_HANDOVER = {"handover_attempt": "H" * 43, "stream_id": "stream-1"}


def compact(v, sort=False):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, sort_keys=sort)


# The prompts as the runtime's records write them: every candidate and
# cooperative member, times of whole milliseconds (the records' precision).
record_card = dict(card)
record_card["issued_at"] = rfc3339(1798390000123 * 10**6)
record_card["valid_until"] = rfc3339(1798400000500 * 10**6)

record_candidate = {
    "AttachmentID": seq(32, 7),
    "BootGeneration": seq(16, 250),
    "ControllerName": "Ann",
    "ControllerPublicID": 18446744073709551615,
    "ControllerIdentity": seq(32, 20),
    "ControllerFingerprint": seq(32, 21),
    "Realm": "example.realm",
    "Profile": "link_login_v1",
    "RequestedGrantHash": seq(32, 30),
    "EffectiveGrantHash": seq(32, 31),
    "ConsentRecordHash": seq(32, 32),
    "ConsentTranscriptHash": seq(32, 33),
    "GrantVersion": 5,
    "PrivilegeLevel": "standard",
    "EndpointIdentity": seq(32, 34),
    "CompanionIdentity": seq(32, 35),
    "CompanionPublicID": 4200,
    "CompanionName": "companion",
    "Capabilities": ["shell", "files"],
    "Workspace": "default",
    "AllowedRoots": None,
    "Quota": {
        "MaximumProcesses": 2,
        "MaximumQueuedCalls": 8,
        "MaximumOutputBytes": 65536,
        "MaximumArtifactBytes": 1048576,
    },
    "IdleWindow": 300 * 10**9,
    "ReconnectWindow": 1,
    "ResumptionWindow": 0,
    "SupervisorRights": None,
    "RevocationRights": None,
    "GlobalResourceRights": None,
    "Classifications": [{"Capability": "shell", "Class": "free_execution"}],
    "Lifetime": "bounded",
    "AuthorizationExpiry": rfc3339(1798390600001 * 10**6),
    "AuthorizedAt": rfc3339(0),
}

record_cooperative = {
    "Overview": {
        "Enabled": True,
        "MaximumAttachments": 2,
        "ActiveAttachments": [
            {
                "ID": seq(32, 60),
                "State": "CONNECTED",
                "ControllerName": "Desk",
                "ControllerPublicID": 4300,
                "Profile": "link_join_v1",
                "PrivilegeLevel": "standard",
                "Capabilities": None,
                "SupervisorRights": ["status"],
                "RevocationRights": None,
                "GlobalResourceRights": None,
            }
        ],
        "SecondControllerWarningRequired": True,
        "WarningCode": "cooperative_same_user_not_isolated",
    },
    "Candidate": record_candidate,
    "Confirmation": {},
}

record_join = dict(join)
record_join["card"] = record_card
record_join["Candidate"] = record_candidate
record_join["Cooperative"] = record_cooperative

record_login_offer = dict(login_offer)
record_login_offer["ExpiresAt"] = rfc3339(1798390600007 * 10**6)
record_login = {
    "Offer": record_login_offer,
    "Candidate": record_candidate,
    "Cooperative": None,
    "OtherConnections": 3,
}

record_handover = dict(record_login)
record_handover["MobileHandover"] = MOBILE_HANDOVER


def zero(text):
    return text.replace(rfc3339(0), "0001-01-01T00:00:00Z")


def by_name(members):
    return "{" + ",".join(
        json.dumps(k) + ":" + zero(compact(members[k])) for k in sorted(members)) + "}"


out = {
    "join_record": zero(compact(record_join)),
    "login_record": zero(compact(record_login)),
    "handover_record": by_name(record_handover),
}
print(json.dumps(out, indent=1))
