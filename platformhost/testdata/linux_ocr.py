#!/usr/bin/python3
"""A text-recognition adapter for the tests, speaking the platform host's
adapter contract: -InputPath P -FrameId F -Languages L [-RoiJson J]; one JSON
object on standard output and status 0, or a text and status 1.

The picture is scaled three times and turned to grey by ffmpeg, then read by
tesseract with the languages mapped to its models (de-DE: deu, en-US: eng).
Tesseract runs on one thread: its OpenMP team spins at every barrier, and on a
machine whose processors are all busy those spins starve the work itself (a
read of the confirmation box took a minute instead of two seconds).
"""

import json
import os
import subprocess
import sys
import tempfile

MODELS = {"de-DE": "deu", "en-US": "eng"}


def main(argv):
    if len(argv) % 2 != 0:
        print("arguments come in pairs", file=sys.stderr)
        return 1
    args = dict(zip(argv[0::2], argv[1::2]))
    for name in ("-InputPath", "-FrameId", "-Languages"):
        if name not in args:
            print("missing " + name, file=sys.stderr)
            return 1
    languages = [l for l in args["-Languages"].split(",") if l]
    models = [MODELS[l] for l in languages if l in MODELS] or ["eng"]
    with tempfile.TemporaryDirectory() as work:
        grey = os.path.join(work, "grey.png")
        scaled = subprocess.run(
            ["/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", args["-InputPath"],
             "-vf", "scale=iw*3:ih*3,format=gray", grey],
            capture_output=True, text=True)
        if scaled.returncode != 0:
            print("ffmpeg: " + scaled.stderr.strip(), file=sys.stderr)
            return 1
        read = subprocess.run(["/usr/bin/tesseract", grey, "stdout", "-l", "+".join(models)],
                              capture_output=True, text=True, env=dict(os.environ, OMP_THREAD_LIMIT="1"))
        if read.returncode != 0:
            print("tesseract: " + read.stderr.strip(), file=sys.stderr)
            return 1
    result = {"frame_id": args["-FrameId"], "languages": languages, "models": models,
              "text": read.stdout.strip()}
    if "-RoiJson" in args:
        result["roi"] = json.loads(args["-RoiJson"])
    sys.stdout.write(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
