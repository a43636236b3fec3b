#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzing harnesses under corpus/<harness>/.

Console seeds are what an operator types. Vision seeds are steps in the
vision harness's input format (see VisionFuzzer.cpp) carrying the frames the
vision computer sends: three little-endian doubles, marker identifier, x and
y in mm. With the object upright on the hand and turned by 0, marker 0 is at
x = 80.09 + 50 = 130.09 mm and marker 1 at 80.09 - 50 = 30.09 mm, both at
y = 150 + 81 = 231 mm. FifoQ seeds are the queue's documented cases in the
FifoQ harness's format (see FifoQFuzzer.cpp). Replay seeds are edits of the
replay harness's small recorded box (see ReplayFuzzer.cpp), at the offsets of
the box format (blackbox/BoxFormat.h).

Run from anywhere; it rewrites the files it owns and leaves others alone.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(harness, name, data):
    path = os.path.join(HERE, "corpus", harness, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


# --- console: what an operator types ------------------------------------
write("console", "menu_and_quit", "h\n\nq\n")
write("console", "gains", "g\n400\n20000\n3\n\nq\n")
write("console", "analog_channels", "a\n16\n5\na\n\nq\n")
write("console", "camera_motor_overruns", "c\nh\nm\nh\nm\nc\no\nQ\nq\n")
write("console", "current_and_timing", "f\n0.2\n-0.1\nf\n\nt\n0\nt\n0.5\nq\n")
write("console", "long_line", "c" + "m" * 199 + "\n" + "g\n" + "9" * 130 + "\n\n\nq\n")
# After "q" the rest answers the prompts directly: string, any char, real,
# int, char.
write("console", "prompts_after_quit", "q\nrun 7\n\n0.05\n12\nno\nx\n-0.2\n1e-2\nabc\n16\n y\n")


# --- vision: steps of the vision harness -----------------------------------
def frame(marker, x, y=231.0, extra=b""):
    return struct.pack("<3d", marker, x, y) + extra


def cycle(chunk=b"", change=3, encoder=0, tick=0):
    """One cycle: the chunk is sent, FRAME_TOGGLE changes at the given read."""
    return bytes([0 | tick << 2, len(chunk)]) + chunk + bytes([change, encoder & 0xFF])


def recv_alone(chunk=b""):
    return bytes([1, len(chunk)]) + chunk


def send_only(chunk):
    return bytes([2, len(chunk)]) + chunk


CAMERA, MOTOR, CLOSE, OUTPUT_OFF = (3 | e << 2 for e in range(4))


def start(camera=False, motor=False, count=0):
    return bytes([int(camera) | int(motor) << 1]) + struct.pack("<h", count)
M0, M1 = 130.09, 30.09


def frames(n, encoder=0):
    return b"".join(cycle(frame(i % 2, M0 if i % 2 == 0 else M1), encoder=encoder) for i in range(n))


# Camera off for three cycles, then the operator switches it on and frames
# follow, one per cycle, the markers alternating.
write("vision", "camera_on_then_frames", start() + cycle(change=0) * 3 + bytes([CAMERA]) + frames(8))
# The demonstration's order: camera on, frames, then the operator enables the
# motor while the hand turns a few counts per cycle.
write("vision", "frames_then_motor_on", start(True) + frames(12) + bytes([MOTOR]) + frames(4, encoder=2))
# A frame split over two sends, the first arriving a cycle early; then a frame
# of 40 bytes, of which only the first 24 count.
write("vision", "split_and_long_frames",
      start(True) + send_only(frame(0, M0)[:10]) + cycle(frame(0, M0)[10:]) + cycle(frame(1, M1, extra=bytes(16))))
# Frames taken by Recv alone, then the vision computer closes its end.
write("vision", "recv_then_close",
      start() + recv_alone(frame(0, M0)) + recv_alone(frame(1, M1, extra=b"\xff" * 16)) + recv_alone()
      + bytes([CLOSE]) + recv_alone() + recv_alone())
# The object has fallen: the vision computer answers with marker -1.
write("vision", "object_fallen", start(True) + frames(2) + cycle(frame(-1.0, 0.0, 0.0)))
# The line toggles but no frame comes; then a late tick with a frame.
write("vision", "frame_late", start(True) + frames(2) + cycle(tick=3) + cycle(frame(0, M0)))
# Shutdown turns the output off while the loop runs with the motor on.
write("vision", "output_off", start(True) + frames(4, encoder=1) + bytes([MOTOR, OUTPUT_OFF]) + frames(4))


# --- FifoQ: record size, capacity, mode, then operations --------------------
PUT, GET, RESET, READ = 0, 1, 2, 3


def put(record):
    return bytes([PUT]) + record


def queue(size, capacity, overwrite):
    return bytes([size - 1, capacity - 1, 0 if overwrite else 1])


r = [bytes([k] * 4) for k in range(1, 5)]
# Capacity 3: four puts, then four gets, in each mode.
write("fifoq", "overwrite_drops_oldest", queue(4, 3, True) + b"".join(put(x) for x in r) + bytes([GET] * 4))
write("fifoq", "no_overwrite_refuses", queue(4, 3, False) + b"".join(put(x) for x in r) + bytes([GET] * 4))
# After Reset nothing is there until the next Put.
write("fifoq", "reset_then_get", queue(4, 3, True) + put(r[0]) + put(r[1]) + bytes([RESET, GET]) + put(r[2]) + bytes([GET]))
# Ten alternating puts and gets wrap the indices.
write("fifoq", "wrap", queue(4, 3, True) + b"".join(put(r[k % 4]) + bytes([GET]) for k in range(10)))
# Reads at every place, before and after the oldest.
write("fifoq", "reads", queue(4, 3, True) + put(r[0]) + put(r[1]) + bytes([READ, 0, READ, 1, READ, 2, READ, 0xFF]))


# --- scope_request: what a connection to halvik-scope's live page sends ----
write("scope_request", "page", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n\r\n")
write("scope_request", "events", "GET /events HTTP/1.1\r\nHost: lab-pc:8080\r\nAccept: text/event-stream\r\n\r\n")
write("scope_request", "file_query", "GET /uPlot.iife.min.js?v=1 HTTP/1.1\r\nHost: lab-pc\r\n\r\n")
write("scope_request", "bare_lf", "GET /scope.css HTTP/1.0\nHost: lab-pc\n\n")
write("scope_request", "absolute_form", "GET http://lab-pc:8080/scope.js HTTP/1.1\r\n\r\n")
write("scope_request", "empty_target", "GET  HTTP/1.1\r\nHost: lab-pc\r\n\r\n")
write("scope_request", "query_only", "GET ? HTTP/1.1\r\nHost: lab-pc\r\n\r\n")
write("scope_request", "post_with_body", "POST /events HTTP/1.1\r\nContent-Length: 4\r\n\r\nstop")
write("scope_request", "lone_cr", "\r\nGET / HTTP/1.1\r\nHost: a\rb: c\r\n\r\n")

# --- siminput: halvik-sim's table rows (first byte even) and command lines
# (odd, the arguments split at NUL) ----------------------------------------
def row(setting, value, ending="ran-to-end", figures="nan\t10\t2.1\t2.3\t0.002\t0.001\t1.03\t5.6", trace="0",
        message=""):
    return "\t".join(["halvik-sim-row", setting, value, ending, figures, trace, message])


write("siminput", "rows", "\0" + row("phi0", "-0.05") + "\n" + row("phi0", "0.19", "stopped-itself",
      "nan\t1.2\tnan\tnan\tnan\tnan\t1.3\t8.4", message="MOTOR RUNS TOO FAST") + "\n\n")
write("siminput", "rows_crlf", "\0" + row("seed", "1") + "\r\n" + row("seed", "2") + "\r\n")
write("siminput", "rows_twice", "\0" + row("latency-us", "150") + "\n" + row("latency-us", "150") + "\n")
write("siminput", "sweep", "\1--seconds\0" + "6\0--sweep\0phi0=-0.12:0.22:0.01\0--svg\0s.svg")
write("siminput", "sweep_list", "\1--sweep=seed=1:1000:1\0--list\0--skip-ticks\0" + "0.02")
write("siminput", "sweep_still", "\1--sweep\0phi0=0.1:0.1:1e-20\0--list")
write("siminput", "sweep_creeping", "\1--sweep\0phi0=0.1:0.1000000000000001:1e-20")
write("siminput", "replay", "\1--replay\0b.blackbox\0--from\0" + "0.5\0--to\0" + "1")
write("siminput", "table", "\1--table\0a.tsv\0-\0--svg\0t.svg")
write("siminput", "rows_crossed", "\0" + "\n".join(
    row("noise-mm\t" + noise + "\tphi0", phi0) for noise in ("0", "0.5") for phi0 in ("-0.05", "0.05")) + "\n")
write("siminput", "rows_crossed_itself", "\0" + row("seed\t1\tseed", "2") + "\n")
write("siminput", "sweep_crossed",
      "\1--sweep\0noise-mm=0:1:0.25\0--sweep\0phi0=-0.2:0.2:0.01\0--chart\0c.svg\0--jobs\0" + "2")
write("siminput", "sweep_crossed_list", "\1--sweep\0seed=1:20:1\0--sweep=latency-us=150:1150:100\0--list")
write("siminput", "row_crossed", "\1--row\0latency-us,seed\0--seed\0" + "7")


# --- replay: edits of the harness's small recorded box ---------------------
HEADER_BYTES = 4096  # sizeof(Header)
CYCLE_BYTES = 3056   # sizeof(Cycle)
FLAGS, RECV_RESULT, MOTOR_ON, FRAME = 48, 60, 68, 144  # offsetof(Cycle, ...)
END_REPORT = 2256    # offsetof(Header, endReport)


def edit(offset, value):
    return bytes([offset >> 16 & 255, offset >> 8 & 255, offset & 255, value])


def in_slot(slot, offset):
    return HEADER_BYTES + slot * CYCLE_BYTES + offset


write("replay", "as_recorded", b"\x01")
write("replay", "not_a_box", b"\x00HLVKBOX1")
# kCamera alone: the cycle says it received no frame.
write("replay", "no_frame_taken", b"\x01" + edit(in_slot(2, FLAGS), 8))
write("replay", "frame_of_128_bytes", b"\x01" + edit(in_slot(3, RECV_RESULT), 128))
write("replay", "link_ended", b"\x01" + edit(in_slot(1, RECV_RESULT), 0))
write("replay", "frame_byte", b"\x01" + edit(in_slot(4, FRAME + 9), 0x40))
write("replay", "motor_off", b"\x01" + edit(in_slot(5, MOTOR_ON), 0))
write("replay", "end_report", b"\x01" + edit(END_REPORT, 0x1b))


# --- settings: numbers as an operator writes them, and as one should not ---
DECIMAL, WHOLE = 0x00, 0x80
write("settings", "seconds", bytes([DECIMAL]) + b"10")
write("settings", "tenth", bytes([DECIMAL]) + b"0.1")
write("settings", "exponent", bytes([DECIMAL | 2]) + b"-1.5e+1")
write("settings", "blank_before", bytes([DECIMAL]) + b" 10")
write("settings", "hexadecimal", bytes([DECIMAL]) + b"0x10")
write("settings", "not_a_number", bytes([DECIMAL | 3]) + b"nan")
write("settings", "whole", bytes([WHOLE | 2]) + b"86400")
write("settings", "whole_beyond", bytes([WHOLE | 3]) + b"18446744073709551616")


# --- ring: a killed run's ring and the box that names it (BoxRingFuzzer.cpp)
write("ring", "built-whole", bytes([1, 2, 5]))
write("ring", "built-cut-short", bytes([1, 0, 3, 1, 0x10, 0x00, 0x01]))
write("ring", "built-box-damaged", bytes([1, 3, 8, 0, 0x00, 0x48, 0x07]))
write("ring", "raw-empty", bytes([0]))

# --- timing: edits of a built box's release timing (TimingFuzzer.cpp) -----
# settings choice, schedule edits (bit 0: the interval, bit 1: the first tick,
# 8 bytes each), then (cycle: 2 bytes, what, step: 3 bytes) edits.
write("timing", "as_built", b"\x00\x00")
write("timing", "stall_free_stall", b"\x01\x00" + b"\x03\x24\x02\x00\x13\x88")  # the last cycle released 5 ms after the one before
write("timing", "skipped_ticks", b"\x00\x00" + b"\x01\x90\x01\x00\x00\x05")  # cycle 400's tick 5 after 399's
write("timing", "lock_step", b"\x04\x01" + bytes(8))
write("timing", "cycle_clock", b"\x03\x00")

# --- timing_file: a release timing file's bytes (TimingFileFuzzer.cpp) ----
# First byte even: the rest as the file; odd: two bytes of tick count, then
# the tick lines after a whole header.
def timing_file(lines, count=None):
    count = len(lines) if count is None else count
    return "halvik release timing 1\nperiod-ns 1250000\nticks %d\n%send\n" % (count, "".join(l + "\n" for l in lines))


measured = ["%d" % (60000 + (i * 7919) % 900000) for i in range(900)]
write("timing_file", "whole", "\x00" + timing_file(measured))
write("timing_file", "skipped", "\x00" + timing_file(measured[:400] + ["skip"] * 3 + measured[400:]))
write("timing_file", "header_made", b"\x01\x03\x84" + ("".join(l + "\n" for l in measured) + "end\n").encode())
write("timing_file", "too_few", "\x00" + timing_file(measured[:10]))
write("timing_file", "version_2", "\x00" + timing_file(measured).replace("timing 1", "timing 2"))
