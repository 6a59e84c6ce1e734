#!/usr/bin/python3
"""A loopback file service for the virtual file bridge's tests, written from
the file API's text alone (http.server and json, nothing of ours).

  file_service_peer.py serve SCENARIO     serve the scenario (a JSON file)
  file_service_peer.py fingerprint FILE   print the fingerprint of the JSON
                                          list of manifest entries in FILE

"serve" listens on 127.0.0.1 (and on ::1 when the host has it) and prints
one line "listening PORT V6PORT REDIRECTPORT" (V6PORT 0 without IPv6). Every
POST to /api is one call envelope {"side","method","args","after"}; the
answer is {"result": ..., "error": ""} with status 200 unless the method
says otherwise. Test methods:

  echo            result: the envelope, the Authorization and Content-Type
                  headers as received, and the request path
  counts          result: {"main": calls so far, "redirected": calls that
                  reached the redirect target, "stalled": the "tag" of each stalled call, "cancels": [jobs],
                  "polls": {job: count}, "reviews": [paths of each review],
                  "manifestCalls": [{"item", "offset", "limit"}]}
  redirect        302 to the redirect target's /api
  status          answers with args.code and a small body
  sized           a 200 answer of exactly args.size bytes, framed by
                  args.framing: "length" (Content-Length, the default),
                  "chunked", or "close" (the body ends with the connection)
  error           {"error": args.text}
  stall           never answers

File service methods, from the scenario:
  offers          "offers" is a list of answers; each call takes the next
                  one and stays at the last
  manifest        pages of "items"[args.item]: "pages" {"offset": page} when
                  given, else "entries" cut into pages of args.limit; an
                  offer item with "manifestSha256": "auto" gets the
                  fingerprint of its entries (minus "corrupt" ones)
  reviewNames     starts a job; "review": {"readyAfter": polls, "names":
                  list or "same" (the paths back), "error": text}
  takeNameReview  not ready until readyAfter polls of the job
  cancel          records the job
  paste           one paste job ("paste-N") for "items"[args.item]: copies the
                  files under the item's "source" (a folder, or the file of a
                  single-file item) into args.directory under the approved
                  names, leaving out args.skipPaths; the item's "paste" mode:
                    "finish"   (default) progress and finished at once
                    "stall"    one unchanged progress event per events call
                    "question" a question {"kind": "conflict"}
                    "noroot"   finished, nothing written
                    "fail"     finished with the error "pasteError"
                  every job's events follow one event of another job
  counts          also "pastes", "warnings", "eventAfters", "offerCalls" and
                  "failedOffers"
  events          the events after args' "after" cursor
  nativeWarning   records args.message
  control         {"offer": index} pins the "offers" answer; {"fail": true}
                  makes "offers" fail until {"fail": false}
"""

import os
import shutil

import json
import hashlib
import re
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TIME = re.compile(r"^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})$")


def canonical_time(text):
    if text is None:
        return "0001-01-01T00:00:00Z"
    m = TIME.match(text)
    if not m:
        raise ValueError("not RFC 3339: " + text)
    fraction = (m.group(2) or "").rstrip("0")
    offset = m.group(3)
    if offset in ("+00:00", "-00:00"):
        offset = "Z"
    return m.group(1) + ("." + fraction if fraction else "") + offset


def member(d, name):
    """The last member whose name matches without regard to case, as the
    service's own decoder reads its records."""
    found = None
    for key, value in (d or {}).items():
        if key.lower() == name.lower():
            found = value
    return found


def canonical_entry(e):
    meta = member(e, "metadata") or {}
    m = {
        "created": canonical_time(member(meta, "created")),
        "accessed": canonical_time(member(meta, "accessed")),
        "modified": canonical_time(member(meta, "modified")),
        "mode": member(meta, "mode") or 0,
    }
    if member(meta, "hidden"):
        m["hidden"] = True
    if member(meta, "readOnly"):
        m["readOnly"] = True
    return {"path": member(e, "path") or "", "directory": bool(member(e, "directory")),
            "size": member(e, "size") or 0, "metadata": m}


def fingerprint(entries):
    text = json.dumps([canonical_entry(e) for e in entries], separators=(",", ":"),
                      ensure_ascii=False)
    for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(raw, escaped)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


class State:
    def __init__(self, scenario):
        self.scenario = scenario
        self.lock = threading.Lock()
        self.main = 0
        self.redirected = 0
        self.stalled = []
        self.manifest_calls = []
        self.offer_calls = 0
        self.jobs = {}
        self.polls = {}
        self.cancels = []
        self.reviews = []
        self.redirect_port = 0
        self.events = []
        self.sequence = 0
        self.pastes = []
        self.warnings = []
        self.event_afters = []
        self.stalling = []
        self.offer_index = None
        self.fail_offers = False
        self.failed_offers = 0
        for offer in scenario.get("offers", []):
            remote = offer.get("remote") or {}
            for item in remote.get("items") or [remote]:
                self.fill_fingerprint(item)

    def fill_fingerprint(self, item):
        if item.get("manifestSha256") != "auto":
            return
        described = self.scenario["items"][item["id"]]
        entries = described.get("fingerprintEntries", described.get("entries", []))
        item["manifestSha256"] = fingerprint(entries)

    def call(self, env):
        method = env.get("method")
        args = env.get("args") or {}
        s = self.scenario
        if method == "control":
            if "offer" in args:
                self.offer_index = args["offer"]
            if "fail" in args:
                self.fail_offers = args["fail"]
            return None
        if method == "offers":
            if self.fail_offers:
                self.failed_offers += 1
                raise KeyError("file service unavailable")
            offers = s.get("offers", [])
            index = self.offer_index if self.offer_index is not None else self.offer_calls
            answer = offers[min(index, len(offers) - 1)] if offers else {}
            self.offer_calls += 1
            return answer
        if method == "manifest":
            described = s["items"][args["item"]]
            offset = args["offset"]
            self.manifest_calls.append({"item": args["item"], "offset": offset, "limit": args["limit"]})
            if "pages" in described:
                return described["pages"][str(offset)]
            entries = described["entries"]
            limit = args["limit"]
            page = entries[offset:offset + limit]
            return {"offerId": args["item"], "entries": page, "total": len(entries),
                    "next": offset + len(page)}
        if method == "reviewNames":
            job = "job-%d" % (len(self.jobs) + 1)
            self.jobs[job] = args.get("paths", [])
            self.polls[job] = 0
            self.reviews.append({"offerID": args.get("offerID"), "paths": args.get("paths")})
            return {"job": job}
        if method == "takeNameReview":
            job = args.get("job")
            review = s.get("review", {})
            self.polls[job] = self.polls.get(job, 0) + 1
            if self.polls[job] < review.get("readyAfter", 1):
                return {"ready": False}
            names = review.get("names", "same")
            if names == "same":
                names = self.jobs.get(job, [])
            return {"ready": True, "names": names, "error": review.get("error", "")}
        if method == "cancel":
            self.cancels.append(args.get("job"))
            return None
        if method == "paste":
            return self.paste(args)
        if method == "events":
            after = env.get("after", 0)
            self.event_afters.append(after)
            for job in self.stalling:
                self.event(job, "progress", progress={"state": "transferring", "bytes": 0})
            return [e for e in self.events if e["sequence"] > after]
        if method == "nativeWarning":
            self.warnings.append(args.get("message"))
            return None
        raise KeyError(method)


    def event(self, job, kind, **members):
        self.sequence += 1
        e = {"sequence": self.sequence, "job": job, "type": kind, "error": ""}
        e.update(members)
        self.events.append(e)

    def paste(self, args):
        item = args["item"]
        described = self.scenario["items"][item]
        job = "paste-%d" % (len(self.pastes) + 1)
        self.pastes.append(args)
        self.event("other-" + job, "progress", progress={"state": "transferring", "bytes": 1})
        mode = described.get("paste", "finish")
        if mode == "stall":
            self.stalling.append(job)
        elif mode == "question":
            self.event(job, "question", question={"kind": "conflict"})
        elif mode == "noroot":
            self.event(job, "finished")
        elif mode == "fail":
            self.event(job, "finished", error=described.get("pasteError", "paste failed"))
        else:
            total = self.copy(described, args)
            self.event(job, "progress", progress={"state": "transferring", "bytes": total})
            self.event(job, "finished")
        return {"job": job}

    def copy(self, described, args):
        names = args.get("names") or {}
        skipped = args.get("skipPaths") or []
        source = described["source"]
        total = 0
        for e in described["entries"]:
            path = e["path"]
            if any(path == p or path.startswith(p + "/") for p in skipped):
                continue
            parts = [] if path == "." else path.split("/")
            components = [names["."]] + [names["/".join(parts[:i + 1])] for i in range(len(parts))]
            target = os.path.join(args["directory"], *components)
            if e.get("directory"):
                os.makedirs(target, exist_ok=True)
            else:
                shutil.copyfile(source if path == "." else os.path.join(source, *parts), target)
                total += e.get("size", 0)
        return total


def make_handler(state, redirect_target):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, code, body, extra=()):
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length)
            if redirect_target:
                with state.lock:
                    state.redirected += 1
                self.send(200, b'{"result":"redirected","error":""}')
                return
            env = json.loads(raw)
            method = env.get("method")
            args = env.get("args") or {}
            with state.lock:
                state.main += 1
                counts = {"main": state.main, "redirected": state.redirected,
                          "stalled": list(state.stalled), "manifestCalls": list(state.manifest_calls),
                          "cancels": list(state.cancels), "polls": dict(state.polls),
                          "reviews": list(state.reviews), "pastes": list(state.pastes),
                          "warnings": list(state.warnings), "eventAfters": list(state.event_afters),
                          "offerCalls": state.offer_calls, "failedOffers": state.failed_offers}
            if method == "echo":
                result = {"envelope": env, "body": raw.decode("utf-8"),
                          "authorization": self.headers.get("Authorization"),
                          "contentType": self.headers.get("Content-Type"), "path": self.path}
                self.send(200, json.dumps({"result": result, "error": ""}).encode())
            elif method == "counts":
                self.send(200, json.dumps({"result": counts, "error": ""}).encode())
            elif method == "redirect":
                self.send(302, b"", [("Location", "http://127.0.0.1:%d/api" % state.redirect_port)])
            elif method == "status":
                self.send(args["code"], b'{"result":null,"error":"not this"}')
            elif method == "sized":
                body = b'{"result":1,"error":""}'
                body += b" " * (args["size"] - len(body))
                framing = args.get("framing", "length")
                if framing == "length":
                    self.send(200, body)
                elif framing == "chunked":
                    self.send_response(200)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for start in range(0, len(body), 65536):
                        chunk = body[start:start + 65536]
                        self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                    self.wfile.write(b"0\r\n\r\n")
                else:  # "close": no length, the end of the connection ends the body
                    self.send_response(200)
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(body)
                    self.close_connection = True
            elif method == "error":
                self.send(200, json.dumps({"result": None, "error": args["text"]}).encode())
            elif method == "stall":
                with state.lock:
                    state.stalled.append(args.get("tag"))
                threading.Event().wait()
            else:
                with state.lock:
                    try:
                        result = state.call(env)
                        body = {"result": result, "error": ""}
                    except (KeyError, IndexError, OSError) as e:
                        body = {"result": None, "error": "fake service: %r" % (e,)}
                self.send(200, json.dumps(body, ensure_ascii=False).encode("utf-8"))

    return Handler


class V6Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6


def serve(path):
    with open(path, encoding="utf-8") as f:
        state = State(json.load(f))
    ThreadingHTTPServer.daemon_threads = True
    main = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state, False))
    redirect = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state, True))
    state.redirect_port = redirect.server_address[1]
    servers = [main, redirect]
    v6port = 0
    try:
        V6Server.daemon_threads = True
        v6 = V6Server(("::1", 0), make_handler(state, False))
        v6port = v6.server_address[1]
        servers.append(v6)
    except OSError:
        pass
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("listening", main.server_address[1], v6port, state.redirect_port, flush=True)
    main.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif sys.argv[1] == "fingerprint":
        with open(sys.argv[2], encoding="utf-8") as f:
            print(fingerprint(json.load(f)))
