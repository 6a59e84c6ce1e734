#!/usr/bin/env python3
"""Known answers for the identifiers a committed login adoption derives.

Written from the record layout alone: each digest is SHA-256 over an ASCII
label, one zero byte and the input bytes. Prints "name hex" lines.
"""
import hashlib

login_channel = bytes([0x42]) * 32
transcript = bytes(range(64))

channel_id = hashlib.sha256(b"QS supervisor login channel id v1" + b"\x00" + login_channel).digest()[:16]
transcript_digest = hashlib.sha256(b"QS supervisor login transcript v1" + b"\x00" + transcript).digest()

print("login_channel", login_channel.hex())
print("transcript", transcript.hex())
print("supervisor_channel_id", channel_id.hex())
print("transcript_digest", transcript_digest.hex())
