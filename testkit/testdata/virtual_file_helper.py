#!/usr/bin/python3
"""A virtual-file helper for the bridge's tests, written from the helper pipe
protocol's text alone: its own frame codec (struct), nothing of ours.

Started by the bridge with no arguments; standard input carries the bridge's
frames, standard output ours. Driven by the environment:

  QS_FAKE_HELPER_REPORT  a file that gets one JSON line per observation:
                         {"offer": [{"name","size","attributes","created",
                         "accessed","modified"}]} first (times as decimal text), then
                         {"answer": kind, "size": n, "text": ..., "sha256": ...}
                         for each read answered, {"ended": "cancel"|"eof"}
  QS_FAKE_HELPER_DEST    the paste folder for "dest" and "copy"
  QS_FAKE_HELPER_SCRIPT  a JSON list of steps run after the offer was read;
                         by default accept, dest, copy, outcome 1, exit 0:
    {"accept": true}                  kindReply, empty
    {"frame": kind, "payload": hex}   any frame
    {"read": [index, offset, count]}  one read request and its answer
    {"dest": path}                    kindPasteDestination ("" = the DEST folder)
    {"outcome": effect}               kindPasteOutcome
    {"copy": {"short": index}}        read every offered file in 64 KiB
                                      requests, write it under DEST with the
                                      offered name, folders as folders; with
                                      "short", stop half-way through that entry
    {"wait": true}                    read until kindCancel or end of input
    {"ignore": true}                  ignore the end of input and SIGTERM, run on
    {"exit": code}                    close the output and exit
"""

import hashlib
import json
import os
import signal
import struct
import sys
import time

MAGIC = b"QSF1"
OFFER, READ, REPLY, READ_FAILED, CANCEL, OUTCOME, DESTINATION = 1, 2, 3, 4, 5, 6, 7

inp = sys.stdin.buffer
out = sys.stdout.buffer


def report(obj):
    path = os.environ.get("QS_FAKE_HELPER_REPORT")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(obj) + "\n")


def read_exact(n):
    data = b""
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame():
    header = read_exact(12)
    if header is None:
        return None
    magic, kind, r0, r1, r2, length = struct.unpack("<4sBBBBI", header)
    if magic != MAGIC or (r0, r1, r2) != (0, 0, 0):
        raise SystemExit("bad header")
    payload = read_exact(length) if length else b""
    if payload is None:
        raise SystemExit("short frame")
    return kind, payload


def write_frame(kind, payload=b""):
    out.write(struct.pack("<4sBBBBI", MAGIC, kind, 0, 0, 0, len(payload)) + payload)
    out.flush()


def decode_offer(payload):
    (count,) = struct.unpack_from("<H", payload, 0)
    pos, entries = 2, []
    for _ in range(count):
        nlen, size, attrs, created, accessed, modified = struct.unpack_from("<HQIQQQ", payload, pos)
        pos += 38
        name = payload[pos:pos + nlen].decode("utf-8")
        pos += nlen
        entries.append({"name": name, "size": size, "attributes": attrs, "created": str(created),
                        "accessed": str(accessed), "modified": str(modified)})
    return entries


def read_request(index, offset, count):
    write_frame(READ, struct.pack("<IQI", index, offset, count))
    while True:
        frame = read_frame()
        if frame is None:
            raise SystemExit("bridge ended")
        if frame[0] in (REPLY, READ_FAILED):
            return frame


def dest_folder():
    return os.environ.get("QS_FAKE_HELPER_DEST", "")


def copy(entries, short=None):
    # A read of no bytes first: its answer shows that the bridge has taken in
    # every frame before it (a destination report above all), as nothing is
    # pasted before the paste folder is known.
    read_request(0, 0, 0)
    for index, e in enumerate(entries):
        target = os.path.join(dest_folder(), *e["name"].split("\\"))
        if e["attributes"] & 0x10:
            os.makedirs(target, exist_ok=True)
            continue
        limit = e["size"] // 2 if short == index else e["size"]
        with open(target, "wb") as f:
            offset = 0
            while offset < limit:
                kind, payload = read_request(index, offset, min(65536, limit - offset))
                if kind != REPLY:
                    raise SystemExit("read failed: " + payload.decode("utf-8", "replace"))
                if not payload:
                    break
                f.write(payload)
                offset += len(payload)
        if short == index:
            return


def main():
    frame = read_frame()
    if frame is None or frame[0] != OFFER:
        raise SystemExit("no offer")
    entries = decode_offer(frame[1])
    report({"offer": entries})
    script = json.loads(os.environ.get("QS_FAKE_HELPER_SCRIPT") or
                        '[{"accept":true},{"dest":""},{"copy":{}},{"outcome":1},{"exit":0}]')
    for step in script:
        if "accept" in step:
            write_frame(REPLY)
        elif "frame" in step:
            write_frame(step["frame"], bytes.fromhex(step.get("payload", "")))
        elif "read" in step:
            kind, payload = read_request(*step["read"])
            answer = {"answer": kind, "size": len(payload), "sha256": hashlib.sha256(payload).hexdigest()}
            if kind == READ_FAILED:
                answer["text"] = payload.decode("utf-8", "replace")
            report(answer)
        elif "dest" in step:
            write_frame(DESTINATION, (step["dest"] or dest_folder()).encode("utf-8"))
        elif "outcome" in step:
            write_frame(OUTCOME, struct.pack("<I", step["outcome"]))
        elif "copy" in step:
            copy(entries, step["copy"].get("short"))
        elif "wait" in step:
            while True:
                frame = read_frame()
                if frame is None:
                    report({"ended": "eof"})
                    break
                if frame[0] == CANCEL:
                    report({"ended": "cancel"})
                    break
        elif "ignore" in step:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            report({"ignoring": True})
            while True:
                time.sleep(3600)
        elif "exit" in step:
            out.close()
            os._exit(step["exit"])
    out.close()


if __name__ == "__main__":
    main()
