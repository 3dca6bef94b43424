#!/usr/bin/env python3
"""The programs as a new user meets them: help, usage errors, numbers read
whole, files that are not files, report paths that cannot be written. Each
row: the command line, the exit status, a text the output must hold, and
paths that must not exist afterwards."""
import os
import subprocess
import sys
import tempfile

nodral, asio_host = sys.argv[1], sys.argv[2]
scratch = tempfile.mkdtemp(prefix="nodral-cli-")
missing = os.path.join(scratch, "no-such-folder")
os.environ["NODRAL_MACHINE"] = os.path.join(scratch, "no-host")  # no device host answers here

ROWS = [
    ([nodral, "--help"], 0, "usage: nodral run", []),
    ([nodral, "run", "--help"], 0, "--buffer-size N", []),
    ([nodral, "stream", "--help"], 0, "usage:", []),
    ([nodral, "play", "--help"], 0, "usage: nodral play", []),
    ([nodral, "record", "--help"], 0, "usage: nodral record", []),
    ([nodral, "ctl", "--help"], 0, "set-buffer N", []),
    ([nodral, "host", "--help"], 0, "usage: nodral host", []),
    ([asio_host, "--help"], 0, "--buffer-size", []),
    ([nodral], 2, "usage:", []),
    ([nodral, "frobnicate"], 2, "usage:", []),
    ([nodral, "run", "--frobnicate"], 2, "unknown argument '--frobnicate'", []),
    ([nodral, "run", "--buffer-size", "-256"], 2, "--buffer-size needs a whole number", []),
    ([nodral, "run", "--latency", "9"], 2, "--latency needs a whole number from 2 to 7", []),
    ([nodral, "run", "--seconds", "1x"], 2, "--seconds needs", []),
    ([nodral, "ctl", "set-buffer", "-256"], 2, "set-buffer needs a number", []),
    ([nodral, "ctl", "set-buffer", "-18446744073709551360"], 2, "set-buffer needs a number", []),
    ([nodral, "ctl", "set-buffer", "18446744073709551616"], 2, "set-buffer needs a number", []),
    # Parsed whole before anything is applied: 128 is never set.
    ([nodral, "ctl", "set-buffer", "128", "frobnicate"], 2, "unknown command 'frobnicate'", []),
    ([nodral, "host", "--idle-timeout", "-1"], 2, "usage: nodral host", []),
    ([nodral, "play", scratch], 2, "not a regular file", []),
    ([nodral, "play", os.path.join(scratch, "none.wav")], 2, "no such file", []),
    ([nodral, "record", "--source", scratch, os.path.join(scratch, "r.wav")], 2, "not a regular file", []),
    ([nodral, "record", os.path.join(missing, "r.wav")], 2, "no folder", [missing]),
    ([nodral, "record", "/proc/r.wav"], 2, "/proc/r.wav", []),
    ([nodral, "stream", "--json", "/etc/passwd/r.json"], 2, "/etc/passwd is not a folder", []),
    ([nodral, "stream", "--json", "/proc/r.json"], 2, "cannot write the report /proc/r.json", []),
    ([nodral, "stream", "--json", scratch], 2, "is a folder", []),
    ([nodral, "stream", "--json", os.path.join(missing, "r.json")], 2, "no folder", [missing]),
    ([nodral, "run", "--json", os.path.join(missing, "r.json")], 2, "no folder", [missing]),
    ([nodral, "run", "--asio-file", scratch, "--json", os.path.join(scratch, "r.json")], 1, "not a regular file", []),
]

failures = 0
for words, status, text, absent in ROWS:
    result = subprocess.run(words, capture_output=True, text=True, timeout=600)
    output = result.stdout + result.stderr
    problems = []
    if result.returncode != status:
        problems.append(f"exit {result.returncode}, expected {status}")
    if text not in output:
        problems.append(f"output lacks {text!r}")
    if "terminate called" in output or "Aborted" in output:
        problems.append("an exception escaped")
    problems += [f"{path} was created" for path in absent if os.path.exists(path)]
    if problems:
        failures += 1
        print(f"FAIL {' '.join(words[1:]) or '(none)'}: {'; '.join(problems)}\n{output}")
print(f"{len(ROWS) - failures} of {len(ROWS)} rows as a user expects")
sys.exit(1 if failures else 0)
