#!/usr/bin/env python3
"""Read records of the Halvik controller's signal stream.

    import halvik_stream
    data = halvik_stream.read(seconds=10)          # 8000 records
    phi = [r[3] for r in data]                     # or data[:, 3] with NumPy

Each record is one control cycle (800 per second), in the order sent:

    aCmd         hand acceleration command, rad/s^2
    genMomentum  generalised momentum of the balance law
    pos          hand position, rad
    phi          object angle on the hand, rad

Each record is 32 bytes: four IEEE 754 doubles, least significant byte first,
sent back to back from the start of the connection. The controller serves one
client at a time and sends only records produced after the client connected:
a client that connects while another reads waits, connected but sent nothing,
until the other has gone. That wait is not the end of the stream; the end is
the controller closing the connection. A client that reads too slowly loses
records without notice; read in large counts to avoid gaps.

From the command line, CSV on standard output (or into a file):

    python3 halvik_stream.py --seconds 10 > run.csv
    python3 halvik_stream.py --count 800 --host 192.168.1.10 --output run.csv

The standard library only; with NumPy installed, read() returns a count-by-4
array, otherwise a list of 4-tuples.
"""

import argparse
import socket
import struct
import sys
import time

try:
    import numpy
except ImportError:  # the standard library is enough
    numpy = None

RATE = 800  # records per second
FIELDS = ("aCmd", "genMomentum", "pos", "phi")
RECORD = struct.Struct("<4d")
CHUNK_BYTES = 65536  # 2048 records, 2.56 s of the stream
POLL_SECONDS = 1.0  # one receive waits at most this long, so that Ctrl-C and the patience are heard


class StreamError(Exception):
    """The stream did not give the records asked for. `records` holds the
    whole records read before it failed."""

    def __init__(self, message, records):
        super().__init__("halvik_stream: " + message)
        self.records = records


class StreamEnded(StreamError):
    """The controller closed the connection before the last record."""


class StreamSilent(StreamError):
    """No byte came for the patience given."""


def read(count=None, seconds=None, host="127.0.0.1", port=3100, patience=None, as_numpy=None, quiet=False):
    """Reads `count` whole records, or `seconds` of the stream (800 a
    second), from the controller at host:port.

    patience: give up (StreamSilent) when no byte has come for this many
    seconds; None waits as long as it takes (Ctrl-C stops). A wait behind
    another client is said once on standard error unless `quiet`.
    as_numpy: None returns a NumPy array when NumPy is installed, a list of
    4-tuples otherwise; True or False asks for one of them.
    Raises StreamEnded when the controller closes the stream first."""
    count = _count_of(count, seconds)
    if as_numpy and numpy is None:
        raise ImportError("halvik_stream: as_numpy=True needs NumPy")
    want = count * RECORD.size
    raw = bytearray()
    quiet_since = time.monotonic()
    told = quiet
    with socket.create_connection((host, port), timeout=patience if patience is not None else None) as conn:
        conn.settimeout(POLL_SECONDS if patience is None else min(POLL_SECONDS, patience))
        while len(raw) < want:
            try:
                chunk = conn.recv(min(CHUNK_BYTES, want - len(raw)))
            except socket.timeout:
                waited = time.monotonic() - quiet_since
                if patience is not None and waited >= patience:
                    raise StreamSilent(
                        "no record came for %g s (%d of %d records read)" % (patience, len(raw) // RECORD.size, count),
                        _decode(raw, as_numpy),
                    ) from None
                if not raw and not told:
                    print("halvik_stream: connected, waiting for the stream (another client may be reading it)",
                          file=sys.stderr, flush=True)
                    told = True
                continue
            if not chunk:
                raise StreamEnded(
                    "the controller ended the stream after %d of %d records" % (len(raw) // RECORD.size, count),
                    _decode(raw, as_numpy),
                )
            raw += chunk
            quiet_since = time.monotonic()
    return _decode(raw, as_numpy)


def _count_of(count, seconds):
    if (count is None) == (seconds is None):
        raise ValueError("halvik_stream: give either count or seconds")
    if seconds is not None:
        if not seconds > 0:
            raise ValueError("halvik_stream: seconds must be positive")
        count = max(1, round(seconds * RATE))
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError("halvik_stream: count must be a positive whole number of records")
    return count


def _decode(raw, as_numpy):
    """The whole records in `raw`; a cut record at its end is left out."""
    whole = bytes(raw[: len(raw) - len(raw) % RECORD.size])
    if as_numpy is None:
        as_numpy = numpy is not None
    if as_numpy:
        return numpy.frombuffer(whole, dtype="<f8").reshape(-1, 4).astype(float)
    return list(RECORD.iter_unpack(whole))


def write_csv(records, out):
    """CSV with a header line; every value as Python's shortest exact form."""
    out.write(",".join(FIELDS) + "\n")
    for r in records:
        out.write(",".join(repr(float(v)) for v in r) + "\n")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="halvik_stream.py", description="Read the Halvik controller's signal stream as CSV.")
    amount = parser.add_mutually_exclusive_group(required=True)
    amount.add_argument("--count", type=int, help="records to read")
    amount.add_argument("--seconds", type=float, help="seconds of the stream to read (800 records a second)")
    parser.add_argument("--host", default="127.0.0.1", help="the controller's address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=3100, help="the stream's port (default 3100)")
    parser.add_argument("--patience", type=float, help="give up when no byte has come for this many seconds")
    parser.add_argument("--output", "-o", help="a CSV file to write (default: standard output)")
    args = parser.parse_args(argv)
    try:
        records = read(args.count, args.seconds, args.host, args.port, args.patience, as_numpy=False)
    except (StreamError, ValueError, OSError) as e:
        print(e if isinstance(e, (StreamError, ValueError)) else "halvik_stream: %s" % e, file=sys.stderr)
        return 1
    if args.output:
        with open(args.output, "w", encoding="ascii") as out:
            write_csv(records, out)
    else:
        write_csv(records, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
