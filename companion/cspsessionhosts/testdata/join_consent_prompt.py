#!/usr/bin/env python3
"""Known answer for the JSON form of a join consent prompt.

Members are named after the record fields, in field order, compact: "card"
(the presentation card, left out when absent), "Offer", "SAS", "Transcript",
"Candidate", "Cooperative", "Reconciliation", "OtherConnections"; the local
access selection is never written. 32- and 16-byte values are arrays of
integers 0 to 255; times are RFC 3339 UTC text with up to nine fractional
digits; durations are integers of nanoseconds; public identities are
integers; a list is an array, or null when absent (empty); a missing record
is null. "<", ">" and "&" are written as \\u003c, \\u003e and \\u0026.

The card's members: "name", "company", "contact_email", "phone",
"email_confirmed", "issued_at", "valid_until", the images only when present
(standard base64), "identity_verified_at" only when present.

Writes the JSON text (one line) to standard output.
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


def ms(v):
    return rfc3339(v * 10**6)


def filled(n, b):
    return [b] * n


card = {
    "name": "Ada <Ops>",
    "company": "Example & Co",
    "contact_email": "ada@example.test",
    "phone": "+1 555 0100",
    "email_confirmed": True,
    "issued_at": ms(1767225600000),
    "valid_until": ms(1767312000000),
}

offer = {
    "OfferID": filled(32, 1),
    "AgentPublicID": 987654321,
    "AgentDisplayName": "Field Laptop",
    "AgentFingerprint": filled(32, 2),
    "CompanionPublicID": 123456789,
    "CompanionDisplayName": "Workstation",
    "CompanionFingerprint": filled(32, 3),
    "RequestedGrantDigest": filled(32, 4),
    "EffectiveGrantDigest": filled(32, 5),
    "ExpiresAt": rfc3339(1767225660500000000),
    "Mode": "ENROLL",
    "HasPresentation": True,
    "PresentationSHA256": filled(32, 6),
    "HasCustomerRuntimePolicy": False,
}


def candidate(attachment_byte):
    return {
        "AttachmentID": filled(32, attachment_byte),
        "BootGeneration": filled(16, 7),
        "ControllerName": "Field Laptop",
        "ControllerPublicID": 987654321,
        "ControllerIdentity": filled(32, 2),
        "ControllerFingerprint": filled(32, 2),
        "Realm": "test.realm",
        "Profile": "link_join_v1",
        "RequestedGrantHash": filled(32, 4),
        "EffectiveGrantHash": filled(32, 5),
        "ConsentRecordHash": filled(32, 0),
        "ConsentTranscriptHash": filled(32, 8),
        "GrantVersion": 3,
        "PrivilegeLevel": "standard",
        "EndpointIdentity": filled(32, 0x44),
        "CompanionIdentity": filled(32, 3),
        "CompanionPublicID": 123456789,
        "CompanionName": "Workstation",
        "Capabilities": ["exec.run", "fs.read"],
        "Workspace": "default",
        "AllowedRoots": None,
        "Quota": {
            "MaximumProcesses": 4,
            "MaximumQueuedCalls": 16,
            "MaximumOutputBytes": 1048576,
            "MaximumArtifactBytes": 67108864,
        },
        "IdleWindow": 600000500000,
        "ReconnectWindow": 120 * 10**9,
        "ResumptionWindow": 900 * 10**9,
        "SupervisorRights": ["status"],
        "RevocationRights": None,
        "GlobalResourceRights": ["display"],
        "Classifications": [
            {"Capability": "exec.run", "Class": "free_execution"},
            {"Capability": "fs.read", "Class": "workspace_structured"},
        ],
        "Lifetime": "bounded",
        "AuthorizationExpiry": ms(1767254400000),
        "AuthorizedAt": ms(1767225600123),
    }


cooperative = {
    "Overview": {
        "Enabled": True,
        "MaximumAttachments": 2,
        "ActiveAttachments": [
            {
                "ID": filled(32, 9),
                "State": "CONNECTED",
                "ControllerName": "Desk",
                "ControllerPublicID": 111222333,
                "Profile": "link_login_v1",
                "PrivilegeLevel": "standard",
                "Capabilities": ["exec.run"],
                "SupervisorRights": None,
                "RevocationRights": None,
                "GlobalResourceRights": None,
            }
        ],
        "SecondControllerWarningRequired": True,
        "WarningCode": "cooperative_same_user_not_isolated",
    },
    "Candidate": candidate(0),
    "Confirmation": {},
}

prompt = {
    "card": card,
    "Offer": offer,
    "SAS": "AB12CD34",
    "Transcript": filled(32, 8),
    "Candidate": candidate(0),
    "Cooperative": cooperative,
    "Reconciliation": False,
    "OtherConnections": 1,
}

# The same prompt without a card or cooperative prompt, for reconciliation.
plain = {
    "Offer": offer,
    "SAS": "AB12CD34",
    "Transcript": filled(32, 8),
    "Candidate": candidate(0),
    "Cooperative": None,
    "Reconciliation": True,
    "OtherConnections": 0,
}


def dump(v):
    text = json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


print(dump(prompt))
print(dump(plain))
