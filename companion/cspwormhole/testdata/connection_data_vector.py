#!/usr/bin/python3
# The JSON of one invitation payload as the phone reads it, written
# independently with Python's json module: members in the payload's order,
# compact, "expires_at" in RFC 3339 with trailing fractional zeros dropped and
# the zone offset. Output checked in as connection_data_vector.txt.
import datetime, json

tz = datetime.timezone(datetime.timedelta(hours=2, minutes=30))
t = datetime.datetime(2026, 12, 27, 20, 0, 0, 123000, tzinfo=tz)
frac = "%09d" % (t.microsecond * 1000)
stamp = t.strftime("%Y-%m-%dT%H:%M:%S") + ("." + frac.rstrip("0") if t.microsecond else "") + "+02:30"
doc = {
    "format": "qs-companion-wormhole-v2",
    "companion_id": "123456789",
    "address": "[2001:db8::7]:47641",
    "password": "0123456789abcdef" * 3,
    "search": "direct_lan_identity",
    "media_relay": {"status": "unavailable"},
    "expires_at": stamp,
}
print(json.dumps(doc, separators=(",", ":")), end="")
print()
# the same instant as Unix nanoseconds, for the test's input
print(int(t.timestamp()) * 10**9 + t.microsecond * 1000)
