#!/usr/bin/env python3
"""The main job for a few seconds of virtual time: a clean verdict, and its
report and picture where it says (a PNG of the picture's size)."""
import json
import os
import struct
import subprocess
import sys
import tempfile

nodral, seconds, prepare = sys.argv[1], sys.argv[2], sys.argv[3]
with tempfile.TemporaryDirectory() as folder:
    # The speech files, as the main job prepares them (tones without them).
    audio = os.path.join(folder, "audio")
    subprocess.run([prepare, audio], check=True)
    report_path = os.path.join(folder, "report.json")
    run = subprocess.run([nodral, "run", "--seconds", seconds, "--buffer-size", "256", "--json", report_path],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=1200,
                         env=dict(os.environ, NODRAL_AUDIO=audio))
    print(run.stdout)
    with open(report_path) as f:
        report = json.load(f)
    failures = []
    if run.returncode != 0 or not report["clean"]:
        failures.append(f"not clean (exit {run.returncode})")
    picture = report["picture"]
    if picture != os.path.join(folder, "report.png") or ("picture: " + picture) not in run.stdout:
        failures.append(f"picture at {picture!r}, not beside the report")
    else:
        with open(picture, "rb") as f:
            head = f.read(24)
        if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
            failures.append("the picture is not a PNG")
        elif struct.unpack(">II", head[16:24]) != (1200, 900):
            failures.append(f"the picture is {struct.unpack('>II', head[16:24])}, not 1200 x 900")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        print("the mix check:", json.dumps(report.get("mix")))
    sys.exit(1 if failures else 0)
