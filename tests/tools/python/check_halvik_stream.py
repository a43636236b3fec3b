"""halvik_stream.py against the stand-in stream servers on the loopback ports
given: check_halvik_stream.py TOOLS WHOLE BEHIND ENDED SILENT (see
readerServers in tests/tools/browser/stream.mjs). Record k is
(k, -k/2, k/1000, k + 0.25). Ends with status 1 on the first failed check."""

import io
import os
import subprocess
import sys
import tempfile
import time

tools, whole, behind, ended, silent = sys.argv[1], *map(int, sys.argv[2:6])
sys.path.insert(0, tools)
import halvik_stream  # noqa: E402


def expected(n, first=0):
    return [(k, -k / 2, k / 1000, k + 0.25) for k in range(first, first + n)]


def check(ok, what):
    if not ok:
        print("halvik_stream.py check failed: " + what, file=sys.stderr)
        sys.exit(1)


def fails(f, error, message):
    try:
        f()
    except error as e:
        if message in str(e):
            return e
        print("unexpected message: %s" % e, file=sys.stderr)
        return None
    return None


def read(count=None, seconds=None, port=whole, patience=20):
    return halvik_stream.read(count, seconds, port=port, patience=patience, as_numpy=False)


# Waiting seconds behind another client is no end of the stream (first: the
# other client leaves three seconds after the start).
check(read(300, port=behind) == expected(300), "the records after a wait behind another client")
# More than one receive of 64 KiB, in bursts that split records.
check(read(4321) == expected(4321), "the records of a whole stream")
check(read(seconds=0.5) == expected(400), "half a second of the stream")
e = fails(lambda: read(200, port=ended), halvik_stream.StreamEnded,
          "the controller ended the stream after 100 of 200 records")
check(e is not None and e.records == expected(100), "the end of the stream, with the records before it")
# chunks(): the bytes as they come, read to the controller's end of the
# stream; a silent stream gives an empty chunk, so that the reader may stop.
got = bytearray()
e = fails(lambda: [got.extend(c) for c in halvik_stream.chunks(port=ended, patience=20)], halvik_stream.StreamEnded,
          "the controller ended the stream after 100 records")
check(e is not None and list(halvik_stream.RECORD.iter_unpack(bytes(got))) == expected(100),
      "the chunks of a stream read to its end")
start = time.monotonic()
idle = halvik_stream.chunks(port=silent, quiet=True, idle=True)
check(next(idle) == b"" and time.monotonic() - start < 10, "an empty chunk from a silent stream")
idle.close()
start = time.monotonic()
check(fails(lambda: read(10, port=silent, patience=2), halvik_stream.StreamSilent,
            "no record came for 2 s (0 of 10 records read)") is not None, "a stream that stays silent")
check(time.monotonic() - start < 10, "giving up on a silent stream in time")
for bad in ({"count": 0}, {"count": 1.5}, {"count": True}, {}, {"count": 5, "seconds": 1}, {"seconds": 0},
            {"seconds": float("inf")}, {"seconds": float("nan")}, {"count": 5, "patience": 0},
            {"count": 5, "patience": -1}, {"count": 5, "patience": float("nan")}, {"count": 5, "port": 70000}):
    check(fails(lambda: halvik_stream.read(**{"port": whole, **bad}), ValueError, "halvik_stream:") is not None,
          "refusing %r" % bad)
if halvik_stream.numpy is not None:
    data = halvik_stream.read(10, port=whole, patience=20)
    check(data.shape == (10, 4) and [tuple(r) for r in data.tolist()] == expected(10), "a NumPy array")

# From the command line: CSV with a header, every value exact.
script = os.path.join(tools, "halvik_stream.py")
run = subprocess.run([sys.executable, script, "--count", "5", "--port", str(whole), "--patience", "20"],
                     capture_output=True, text=True, timeout=30)
lines = run.stdout.splitlines()
check(run.returncode == 0 and lines[0] == "aCmd,genMomentum,pos,phi", "the CSV's header: " + run.stdout + run.stderr)
check([tuple(map(float, l.split(","))) for l in lines[1:]] == expected(5), "the CSV's records: " + run.stdout)
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "run.csv")
    run = subprocess.run([sys.executable, script, "--seconds", "0.01", "--port", str(whole), "-o", out],
                         capture_output=True, text=True, timeout=30)
    with open(out) as f:
        check(run.returncode == 0 and len(f.read().splitlines()) == 1 + 8, "eight records into a file")

# A stream the controller ends early: the records received are written, the
# one line says so, and the status is 1.
def csv_rows(text):
    lines = text.splitlines()
    check(lines[:1] == ["aCmd,genMomentum,pos,phi"], "the CSV's header: " + text[:200])
    return [tuple(map(float, l.split(","))) for l in lines[1:]]


run = subprocess.run([sys.executable, script, "--count", "200", "--port", str(ended)], capture_output=True, text=True,
                     timeout=30)
check(run.returncode == 1 and run.stderr == "halvik_stream: the controller ended the stream after 100 of 200 records; "
      "the 100 records received are in standard output\n", "the end of the stream from the command line: " + run.stderr)
check(csv_rows(run.stdout) == expected(100), "the records before the end, on standard output")
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "run.csv")
    run = subprocess.run([sys.executable, script, "--count", "200", "--port", str(ended), "--output", out],
                         capture_output=True, text=True, timeout=30)
    with open(out) as f:
        check(run.returncode == 1 and run.stderr.endswith("the 100 records received are in %s\n" % out)
              and csv_rows(f.read()) == expected(100), "the records before the end, in a file: " + run.stderr)

# What cannot work is said in one line before the stream is read: against
# the silent server, a reader that read first would wait for ever.
with tempfile.TemporaryDirectory() as tmp:
    cases = [
        (["--count", "5", "--output", os.path.join(tmp, "missing", "run.csv")],
         "cannot write %s: No such file or directory" % os.path.join(tmp, "missing", "run.csv")),
        (["--count", "5", "--output", tmp], "cannot write %s: Is a directory" % tmp),
        (["--count", "5", "--output", "/dev/full"], "cannot write /dev/full: No space left on device"),
        (["--count", "5", "/dev/full"], "cannot write standard output: No space left on device"),
        (["--seconds", "inf"], "seconds must be a positive finite number"),
        (["--seconds", "nan"], "seconds must be a positive finite number"),
        (["--count", "5", "--patience", "0"], "patience must be a positive number of seconds"),
        (["--count", "5", "--port", "70000"], "port must be a whole number from 1 to 65535"),
    ]
    for args, message in cases:
        to_full = args[-1] == "/dev/full" and "--output" not in args
        if to_full:
            args = args[:-1]
        stdout = open("/dev/full", "w") if to_full else subprocess.PIPE
        try:
            run = subprocess.run([sys.executable, script, "--port", str(silent), *args], stdout=stdout,
                                 stderr=subprocess.PIPE, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            check(False, "%r read the stream before it refused" % args)
        finally:
            if to_full:
                stdout.close()
        check(run.returncode == 1 and run.stderr.startswith("halvik_stream: " + message)
              and run.stderr.count("\n") == 1 and not run.stdout, "one line for %r: %s" % (args, run.stderr))
buffer = io.StringIO()
halvik_stream.write_csv(expected(2), buffer)
check(buffer.getvalue() == "aCmd,genMomentum,pos,phi\n0.0,0.0,0.0,0.25\n1.0,-0.5,0.001,1.25\n", "write_csv")
print("halvik_stream.py: all checks passed")
