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

From the command line, CSV on standard output (or into a file), written as
the records come; a stream that ends early leaves the records received
written, says so and ends with status 1:

    python3 halvik_stream.py --seconds 10 > run.csv
    python3 halvik_stream.py --count 800 --host 192.168.1.10 --output run.csv

chunks() gives the stream's bytes as they come, for a client that keeps its
own time or reads until the controller ends the stream.

The standard library only; with NumPy installed, read() returns a count-by-4
array, otherwise a list of 4-tuples.
"""

import argparse
import math
import os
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
    seconds; None or inf waits as long as it takes (Ctrl-C stops). A wait
    behind another client is said once on standard error unless `quiet`.
    as_numpy: None returns a NumPy array when NumPy is installed, a list of
    4-tuples otherwise; True or False asks for one of them.
    Raises StreamEnded when the controller closes the stream first; the
    exception's `records` holds the whole records read before."""
    count = _count_of(count, seconds)
    patience = _patience_of(patience)
    _check_port(port)
    if as_numpy and numpy is None:
        raise ImportError("halvik_stream: as_numpy=True needs NumPy")
    raw = bytearray()
    try:
        for chunk in _receive(count, host, port, patience, quiet):
            raw += chunk
    except StreamError as e:
        e.records = _decode(raw, as_numpy)
        raise
    return _decode(raw, as_numpy)


def chunks(host="127.0.0.1", port=3100, count=None, patience=None, quiet=False, idle=False):
    """The stream's bytes as they come, one chunk per receive (a chunk may
    end inside a record): up to `count` records' worth, or with count None
    until the controller ends the stream. For a client that keeps its own
    time, such as one that notes when each record arrived.

    patience and quiet as for read(). idle: a receive that waited a second
    with nothing yields an empty chunk, so that the caller may stop between
    receives. Raises StreamEnded or StreamSilent (their `records` left
    empty), and OSError when the connection cannot be made or fails."""
    if count is not None:
        count = _count_of(count, None)
    patience = _patience_of(patience)
    _check_port(port)
    return _receive(count, host, port, patience, quiet, idle)


def _receive(count, host, port, patience, quiet, idle=False):
    """The stream's bytes as they come, up to `count` records' worth (None:
    no end but the controller's). Raises StreamEnded or StreamSilent (their
    `records` left empty)."""
    want = None if count is None else count * RECORD.size
    have = 0
    quiet_since = time.monotonic()
    told = quiet
    # A connection that takes longer than a day is not coming.
    with socket.create_connection((host, port), timeout=min(patience, 86400.0) if patience is not None else None) as conn:
        conn.settimeout(POLL_SECONDS if patience is None else min(POLL_SECONDS, patience))
        while want is None or have < want:
            try:
                chunk = conn.recv(CHUNK_BYTES if want is None else min(CHUNK_BYTES, want - have))
            except socket.timeout:
                waited = time.monotonic() - quiet_since
                if patience is not None and waited >= patience:
                    raise StreamSilent(
                        "no record came for %g s (%s read)" % (patience, _progress(have, count)), []
                    ) from None
                if not have and not told:
                    print("halvik_stream: connected, waiting for the stream (another client may be reading it)",
                          file=sys.stderr, flush=True)
                    told = True
                if idle:
                    yield b""
                continue
            if not chunk:
                raise StreamEnded("the controller ended the stream after %s" % _progress(have, count), [])
            have += len(chunk)
            quiet_since = time.monotonic()
            yield chunk


def _progress(have, count):
    """How much was read: "12 of 800 records", or "12 records" for a stream
    read to its end."""
    if count is None:
        return "%d records" % (have // RECORD.size)
    return "%d of %d records" % (have // RECORD.size, count)


def _count_of(count, seconds):
    if (count is None) == (seconds is None):
        raise ValueError("halvik_stream: give either count or seconds")
    if seconds is not None:
        if not (isinstance(seconds, (int, float)) and math.isfinite(seconds) and seconds > 0):
            raise ValueError("halvik_stream: seconds must be a positive finite number")
        count = max(1, round(seconds * RATE))
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError("halvik_stream: count must be a positive whole number of records")
    return count


def _patience_of(patience):
    """None for no limit (inf too), else a positive number of seconds."""
    if patience is None:
        return None
    if isinstance(patience, bool) or not isinstance(patience, (int, float)) or not patience > 0:
        raise ValueError("halvik_stream: patience must be a positive number of seconds")
    return None if math.isinf(patience) else float(patience)


def _check_port(port):
    if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
        raise ValueError("halvik_stream: port must be a whole number from 1 to 65535")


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


def _csv_rows(records):
    return "".join(",".join(repr(float(v)) for v in r) + "\n" for r in records)


def main(argv=None):
    """The command line: the records as CSV, written as they come. What is
    wrong with the options or the output is said in one line before the
    stream is read; a stream that ends early, goes silent or is stopped with
    Ctrl-C leaves the records received written, and says so."""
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
        count = _count_of(args.count, args.seconds)
        patience = _patience_of(args.patience)
        _check_port(args.port)
    except ValueError as e:
        print(e, file=sys.stderr)
        return 1
    name = args.output or "standard output"
    try:
        out = open(args.output, "w", encoding="ascii") if args.output else sys.stdout
    except OSError as e:
        print("halvik_stream: cannot write %s: %s" % (name, e.strerror or e), file=sys.stderr)
        return 1
    written = 0
    failure = None
    try:
        # The header goes out first: an output that cannot be written is
        # found before the stream is read.
        _put(out, ",".join(FIELDS) + "\n")
        pending = bytearray()
        try:
            for chunk in _receive(count, args.host, args.port, patience, False):
                pending += chunk
                whole = len(pending) - len(pending) % RECORD.size
                records = list(RECORD.iter_unpack(bytes(pending[:whole])))
                del pending[:whole]
                _put(out, _csv_rows(records))
                written += len(records)
        except StreamError as e:
            failure = str(e)
        except KeyboardInterrupt:
            failure = "halvik_stream: stopped after %d of %d records" % (written, count)
        except OSError as e:  # the connection's: the output's come as _CannotWrite
            failure = "halvik_stream: %s" % e
        if out is not sys.stdout:
            try:
                out.close()
            except OSError as e:
                raise _CannotWrite(e) from None
    except _CannotWrite as w:
        print("halvik_stream: cannot write %s: %s (%d records written)" % (name, w.error.strerror or w.error, written),
              file=sys.stderr)
        if out is sys.stdout:
            # What is still buffered goes nowhere rather than to a second
            # report at the interpreter's exit.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        else:
            try:
                out.close()
            except OSError:
                pass
        return 1
    if failure is not None:
        print("%s; the %d records received are in %s" % (failure, written, name) if written else failure,
              file=sys.stderr)
        return 1
    return 0


class _CannotWrite(Exception):
    def __init__(self, error):
        super().__init__(error)
        self.error = error


def _put(out, text):
    """Writes and flushes, so that a full disk is found at this write."""
    try:
        out.write(text)
        out.flush()
    except OSError as e:
        raise _CannotWrite(e) from None


if __name__ == "__main__":
    sys.exit(main())
