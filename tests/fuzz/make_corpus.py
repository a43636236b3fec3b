#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzing harnesses under corpus/<harness>/.

Console seeds are what an operator types. Vision seeds are steps in the
vision harness's input format (see VisionFuzzer.cpp) carrying the frames the
vision computer sends: three little-endian doubles, marker identifier, x and
y in mm. With the object upright on the hand and turned by 0, marker 0 is at
x = 80.09 + 50 = 130.09 mm and marker 1 at 80.09 - 50 = 30.09 mm, both at
y = 150 + 81 = 231 mm. FifoQ seeds are the queue's documented cases in the
FifoQ harness's format (see FifoQFuzzer.cpp).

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


# --- ring: a killed run's ring and the box that names it (BoxRingFuzzer.cpp)
write("ring", "built-whole", bytes([1, 2, 5]))
write("ring", "built-cut-short", bytes([1, 0, 3, 1, 0x10, 0x00, 0x01]))
write("ring", "built-box-damaged", bytes([1, 3, 8, 0, 0x00, 0x48, 0x07]))
write("ring", "raw-empty", bytes([0]))
