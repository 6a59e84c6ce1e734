#!/usr/bin/env python3
"""Known answer for the JSON form of a login consent prompt.

Members are named after the record fields, in field order, compact:
"Offer", "Candidate", "Cooperative", "OtherConnections"; the local access
selection is never written. The offer's members: "OfferID",
"AttachmentID", "RetiredAttachmentID", "ChannelSlotID", "Generation",
"LocalYRequired", "ExpiresAt". 32- and 16-byte values are arrays of integers
0 to 255; times are RFC 3339 UTC text with up to nine fractional digits, the
zero time "0001-01-01T00:00:00Z"; durations are integers of nanoseconds;
public identities are integers; a list is an array, or null when empty; a
missing record is null.

Writes two JSON texts (one a line) to standard output: a prompt with a
cooperative prompt, and one without.
"""
import datetime
import json


def rfc3339(unix_nanos):
    secs, nanos = divmod(unix_nanos, 10**9)
    t = datetime.datetime.fromtimestamp(secs, datetime.timezone.utc)
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if nanos:
        text += ("." + "%09d" % nanos).rstrip("0")
    return text + "Z"


def seq(n, start):
    return [(start + i) % 256 for i in range(n)]


def filled(n, b):
    return [b] * n


offer = {
    "OfferID": seq(32, 3),
    "AttachmentID": seq(32, 7),
    "RetiredAttachmentID": filled(32, 0),
    "ChannelSlotID": seq(32, 11),
    "Generation": 9,
    "LocalYRequired": True,
    "ExpiresAt": rfc3339(1798390600250 * 10**6),
}

candidate = {
    "AttachmentID": seq(32, 7),
    "BootGeneration": seq(16, 250),
    "ControllerName": "Ann",
    "ControllerPublicID": 18446744073709551615,
    "ControllerIdentity": filled(32, 2),
    "ControllerFingerprint": filled(32, 2),
    "Realm": "test.realm",
    "Profile": "link_login_v1",
    "RequestedGrantHash": filled(32, 4),
    "EffectiveGrantHash": filled(32, 5),
    "ConsentRecordHash": filled(32, 6),
    "ConsentTranscriptHash": filled(32, 0),
    "GrantVersion": 2,
    "PrivilegeLevel": "standard",
    "EndpointIdentity": filled(32, 0x44),
    "CompanionIdentity": filled(32, 3),
    "CompanionPublicID": 4200,
    "CompanionName": "Workstation",
    "Capabilities": ["shell", "files"],
    "Workspace": "default",
    "AllowedRoots": None,
    "Quota": {
        "MaximumProcesses": 1,
        "MaximumQueuedCalls": 2,
        "MaximumOutputBytes": 3,
        "MaximumArtifactBytes": 4,
    },
    "IdleWindow": 300 * 10**9,
    "ReconnectWindow": 1,
    "ResumptionWindow": 0,
    "SupervisorRights": None,
    "RevocationRights": ["revoke"],
    "GlobalResourceRights": None,
    "Classifications": None,
    "Lifetime": "session",
    "AuthorizationExpiry": rfc3339(1798390600123000000),
    "AuthorizedAt": "0001-01-01T00:00:00Z",
}

cooperative = {
    "Overview": {
        "Enabled": True,
        "MaximumAttachments": 3,
        "ActiveAttachments": None,
        "SecondControllerWarningRequired": False,
        "WarningCode": "",
    },
    "Candidate": candidate,
    "Confirmation": None,
}

with_cooperative = {
    "Offer": offer,
    "Candidate": candidate,
    "Cooperative": cooperative,
    "OtherConnections": 2,
}

plain = {
    "Offer": offer,
    "Candidate": candidate,
    "Cooperative": None,
    "OtherConnections": 0,
}


def dump(v):
    text = json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


print(dump(with_cooperative))
print(dump(plain))
