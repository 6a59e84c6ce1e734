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
  "requests": after the hello, on the same connection, one request per
            element {"operation", "arguments", "deadline_ms" (from now,
            default 60000), "expect" (result members that must be equal),
            "press_return_on" (a window name pattern: xdotool presses Return
            in that window once it appears)}; in argument and expected strings
            "{workspace}", "{capture}" and "{frame_id}" stand for F's
            workspace and the last capture's path and frame id. Each capture
            is checked: a 0600 regular file whose SHA-256 is the answered one.
            The replies go to the record as "replies", failed checks as
            "failures"; any failure makes the exit status 1;
  "exit":   the exit status (default 0);
  "await_interrupt": true to print "ready" and wait for SIGINT (as a
            terminal's Ctrl+C sends it to the whole foreground group) before
            the rest;
  "await_end": true to print "ready <its process id>" and wait for SIGTERM
            or SIGHUP (as the platform host passes them on) before the rest;
            the signal's name goes to the record as "signal";
  "own_group": with "await_end", true to lead a new process group first and
            start a member that only waits (its default action ends it);
            "ready" is followed by the member's process id too.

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

import hashlib
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time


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


def substitute(value, names):
    if isinstance(value, str):
        for name, text in names.items():
            value = value.replace("{" + name + "}", text)
        return value
    if isinstance(value, list):
        return [substitute(v, names) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, names) for k, v in value.items()}
    return value


def press_return_on(pattern):
    search = subprocess.run(["/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", pattern],
                            capture_output=True, text=True)
    window = search.stdout.split()[0]
    subprocess.run(["/usr/bin/xdotool", "windowfocus", "--sync", window, "key", "Return"], check=True)


def run_requests(sock, sock_file, session, steps, record):
    names = {"workspace": session["workspace"], "capture": "", "frame_id": ""}
    replies, failures = [], []
    for number, step in enumerate(steps):
        arguments = substitute(step.get("arguments", {}), names)
        request = {"version": 1, "type": "request", "session_id": session["session_id"],
                   "request_id": "r%d" % number, "operation": step["operation"], "arguments": arguments,
                   "deadline_unix_ms": int(time.time() * 1000) + step.get("deadline_ms", 60000)}
        presser = None
        if "press_return_on" in step:
            presser = threading.Thread(target=press_return_on, args=(step["press_return_on"],))
            presser.start()
        sock.sendall(json.dumps(request).encode() + b"\n")
        line = read_line(sock_file)
        if presser is not None:
            presser.join()
        if line is None:
            failures.append("%s: no reply" % step["operation"])
            break
        reply = json.loads(line)
        replies.append(reply)
        if not reply.get("ok"):
            failures.append("%s failed: %s" % (step["operation"], line))
            continue
        result = reply["result"]
        for name, want in substitute(step.get("expect", {}), names).items():
            if result.get(name) != want:
                failures.append("%s: %s is %r, not %r" % (step["operation"], name, result.get(name), want))
        if step["operation"] == "screen.capture":
            path = arguments["output_path"]
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode) or stat.S_IMODE(st.st_mode) != 0o600:
                failures.append("capture %s has mode %o" % (path, st.st_mode))
            with open(path, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != result.get("sha256"):
                    failures.append("capture %s: sha256 differs" % path)
            names["capture"] = path
            names["frame_id"] = result.get("frame_id", "")
    record["replies"] = replies
    record["failures"] = failures
    return not failures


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
    if orders.get("await_end"):
        ready = [os.getpid()]
        if orders.get("own_group"):
            # Before the block below, which the member would inherit.
            os.setpgid(0, 0)
            ready.append(subprocess.Popen([sys.executable, "-c", "import signal; signal.pause()"]).pid)
        ends = {signal.SIGTERM, signal.SIGHUP}
        signal.pthread_sigmask(signal.SIG_BLOCK, ends)
        print("ready", *ready, flush=True)
        record["signal"] = signal.Signals(signal.sigwait(ends)).name
    with open("/proc/self/environ", "rb") as f:
        record["environ"] = [e.decode() for e in f.read().split(b"\0") if e]
    with open("/proc/self/cmdline", "rb") as f:
        record["cmdline"] = [a.decode() for a in f.read().split(b"\0")[:-1]]
    if "--password-file" in argv:
        with open(argv[argv.index("--password-file") + 1], encoding="utf-8") as f:
            record["password"] = f.read()
    status = orders.get("exit", 0)
    if orders.get("hello"):
        endpoint = session["platform_host"]["endpoint"]
        port = int(endpoint.rsplit(":", 1)[1])
        sock = socket.create_connection(("127.0.0.1", port))
        sock_file = sock.makefile("rb")
        hello = {"version": 1, "type": "hello", "session_id": session["session_id"],
                 "token": session["platform_host"]["token"], "client": "python-core"}
        sock.sendall(json.dumps(hello).encode() + b"\n")
        record["hello"] = read_line(sock_file)
        if "requests" in orders and not run_requests(sock, sock_file, session, orders["requests"], record):
            status = 1
        sock.close()
    if "record" in orders:
        with open(orders["record"], "w", encoding="utf-8") as f:
            json.dump(record, f)
    sys.exit(status)


def main():
    argv = sys.argv[1:]
    if argv and argv[0] == "--connect":
        client(int(argv[1]), argv[argv.index("--script") + 1])
    else:
        core(argv)


if __name__ == "__main__":
    main()
