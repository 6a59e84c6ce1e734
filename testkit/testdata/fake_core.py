#!/usr/bin/python3
"""A stand-in for the packaged core, written from the platform protocol's text
alone (Python's json and socket, nothing of ours).

As the child of qs-platform-host (any arguments holding "--session-file F"):
reads F and its member "fake_core", an object with
  "record": a path; one JSON object is written there with "argv" (the
            arguments after the script), "cmdline" (the whole command line
            from /proc/self/cmdline), "environ" (the initial environment
            as "NAME=value" texts, in order, from /proc/self/environ),
            "session_text" (F's text), "password" (the text of the file after
            "--password-file", when given) and "hello" (the platform host's
            reply to a hello built from F, when "hello" is true);
  "hello":  true to connect to F's "platform_host" endpoint and say hello;
  "exit":   the exit status (default 0);
  "await_interrupt": true to print "ready" and wait for SIGINT (as a
            terminal's Ctrl+C sends it to the whole foreground group) before
            the rest.

As a client (--connect PORT --script FILE): FILE holds a JSON list of steps,
run in order on one connection to 127.0.0.1:PORT:
  {"send": TEXT}                 TEXT and a line feed
  {"send": TEXT, "pad_to": N}    TEXT (an object) with spaces before its final
                                 "}" so that the line, line feed included, is
                                 N bytes
  {"raw": TEXT}                  TEXT as it is (no line feed)
  {"shut": true}                 closes the sending side
  {"read": N}                    N reply lines, each printed as it came
  {"eof": true}                  reads to the end of the stream; prints "EOF"
                                 (or "DATA <line>" for anything that came first)
A reply awaited when the stream ends prints "EOF" and ends the script.
"""

import json
import os
import signal
import socket
import sys


def read_line(sock_file):
    line = sock_file.readline()
    if not line or not line.endswith(b"\n"):
        return None
    return line[:-1].decode("utf-8", "replace")


def client(port, script_path):
    with open(script_path, encoding="utf-8") as f:
        steps = json.load(f)
    sock = socket.create_connection(("127.0.0.1", port))
    sock_file = sock.makefile("rb")
    for step in steps:
        if "send" in step:
            text = step["send"]
            if "pad_to" in step:
                pad = step["pad_to"] - len(text.encode()) - 1
                text = text[:-1] + " " * pad + "}"
            try:
                sock.sendall(text.encode() + b"\n")
            except OSError:
                pass
        elif "raw" in step:
            sock.sendall(step["raw"].encode())
        elif "shut" in step:
            sock.shutdown(socket.SHUT_WR)
        elif "read" in step:
            for _ in range(step["read"]):
                line = read_line(sock_file)
                if line is None:
                    print("EOF", flush=True)
                    return
                print(line, flush=True)
        elif "eof" in step:
            try:
                line = read_line(sock_file)
            except OSError:
                line = None
            print("EOF" if line is None else "DATA " + line, flush=True)
    sock.close()


def core(argv):
    session_path = argv[argv.index("--session-file") + 1]
    with open(session_path, encoding="utf-8") as f:
        session_text = f.read()
    session = json.loads(session_text)
    orders = session.get("fake_core", {})
    if orders.get("await_interrupt"):
        # Blocked first, so an interrupt sent once "ready" is out is never lost.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        print("ready", flush=True)
        signal.sigwait({signal.SIGINT})
    record = {"argv": argv, "session_text": session_text}
    with open("/proc/self/environ", "rb") as f:
        record["environ"] = [e.decode() for e in f.read().split(b"\0") if e]
    with open("/proc/self/cmdline", "rb") as f:
        record["cmdline"] = [a.decode() for a in f.read().split(b"\0")[:-1]]
    if "--password-file" in argv:
        with open(argv[argv.index("--password-file") + 1], encoding="utf-8") as f:
            record["password"] = f.read()
    if orders.get("hello"):
        endpoint = session["platform_host"]["endpoint"]
        port = int(endpoint.rsplit(":", 1)[1])
        sock = socket.create_connection(("127.0.0.1", port))
        hello = {"version": 1, "type": "hello", "session_id": session["session_id"],
                 "token": session["platform_host"]["token"], "client": "python-core"}
        sock.sendall(json.dumps(hello).encode() + b"\n")
        record["hello"] = read_line(sock.makefile("rb"))
        sock.close()
    if "record" in orders:
        with open(orders["record"], "w", encoding="utf-8") as f:
            json.dump(record, f)
    sys.exit(orders.get("exit", 0))


def main():
    argv = sys.argv[1:]
    if argv and argv[0] == "--connect":
        client(int(argv[1]), argv[argv.index("--script") + 1])
    else:
        core(argv)


if __name__ == "__main__":
    main()
