"""What the demonstration and soak benchmarks share: the controller run as a
user runs it (a pipe for the console, the rig's trace), a stream client that
keeps up and timestamps every record, the release latency beside cyclictest,
and the sums over the trace and the stream.

Python 3 standard library only. Every process started here is ended here."""

import array
import bisect
import csv
import math
import multiprocessing
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

RATE_HZ = 800.0  # the sample loop's rate; one stream record per cycle
PERIOD_NS = 1250000
TARGET_THETA = -1.571296  # rad, where the balance law brings the hand
STREAM_PORT = 3100
VISION_PORT = 3490
RECORD_BYTES = 32  # four little-endian doubles: aCmd, genMomentum, pos, phi
LOOP_PRIORITY = 60  # the sample loop's control thread; cyclictest runs at it too
OPERATOR_DELAY_S = 1.0  # from "camera is ON." to the operator's m


def repo_root():
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def default_build_dir():
    return os.environ.get("HALVIK_BUILD") or os.path.join(repo_root(), "build")


def machine_line():
    """nproc, kernel and processor: the machine every figure belongs to."""
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "nproc %d, %s, kernel %s" % (os.cpu_count() or 0, model, os.uname().release)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def ports_free():
    """True when nothing listens on the controller's two fixed ports."""
    for port in (STREAM_PORT, VISION_PORT):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


class Halvik:
    """The controller binary with its console on a pipe. Output is collected
    by a thread; the wait operations search it from the end of the last match."""

    def __init__(self, binary, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        # A process group of its own (setsid), so that the final kill
        # reaches this group and nothing else.
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=full_env, start_new_session=True,
                                     bufsize=0)
        self.started = time.monotonic()
        self._text = ""
        self._cursor = 0
        self._closed = False
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._cond:
                if not chunk:
                    self._closed = True
                    self._cond.notify_all()
                    return
                self._text += chunk.decode("utf-8", "replace")
                self._cond.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        with self._cond:
            return self._text

    def send(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode())
        except (BrokenPipeError, OSError):
            pass

    def wait_for(self, pattern, timeout):
        """Waits for the regular expression after the last match; the match,
        or None on time-out or when the program ended without printing it."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                m = regex.search(self._text, self._cursor)
                if m:
                    self._cursor = m.end()
                    return m
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self._reader.join(timeout=2)

    def memory_kb(self):
        """VmHWM (peak resident set) and VmRSS in kB, from /proc."""
        found = {}
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key in ("VmHWM", "VmRSS"):
                        found[key] = int(value.split()[0])
        except OSError:
            pass  # the process has ended
        return found.get("VmHWM", 0), found.get("VmRSS", 0)

    def stack_use(self):
        """Per thread: (policy, rt priority, bytes of stack used, stack size).

        A thread's stack is the mapping that holds its stack pointer (from
        /proc/<pid>/task/<tid>/syscall, while it waits in the kernel). Pages
        of a new mapping are zero, and stacks grow down, so the lowest
        nonzero byte marks the deepest the thread has been. Threads that are
        running, and the main thread (its stack grows on demand), are left
        out. Needs the right to read the process's memory (root or the same
        user)."""
        maps = []
        try:
            with open("/proc/%d/maps" % self.pid) as f:
                for line in f:
                    lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
                    maps.append((lo, hi))
            tids = [int(t) for t in os.listdir("/proc/%d/task" % self.pid) if int(t) != self.pid]
            mem = open("/proc/%d/mem" % self.pid, "rb")
        except OSError:
            return []
        out = []
        with mem:
            for tid in tids:
                try:
                    with open("/proc/%d/task/%d/syscall" % (self.pid, tid)) as f:
                        fields = f.read().split()
                    with open("/proc/%d/task/%d/stat" % (self.pid, tid)) as f:
                        stat = f.read().rsplit(")", 1)[1].split()
                    sp = int(fields[-2], 16)
                    lo, hi = next((lo, hi) for lo, hi in maps if lo <= sp < hi)
                    mem.seek(lo)
                    data = mem.read(hi - lo)
                except (OSError, ValueError, IndexError, StopIteration):
                    continue
                stripped = data.lstrip(b"\0")
                # fields 41 and 40 of stat: scheduling policy and rt priority
                out.append((int(stat[38]), int(stat[37]), len(stripped), hi - lo))
        return out

    def cpu_seconds(self):
        """User and system time of the whole process (every thread), s."""
        try:
            with open("/proc/%d/stat" % self.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return float("nan"), float("nan")  # the process has ended
        tick = os.sysconf("SC_CLK_TCK")
        # fields[0] is the state, field 3; utime and stime are fields 14, 15
        return int(fields[11]) / tick, int(fields[12]) / tick

    def overruns(self, timeout=10):
        """The console's overrun count ("o")."""
        self.send("o")
        m = self.wait_for(r"SampleLoop Overrun = (-?\d+)", timeout)
        return int(m.group(1)) if m else None

    def start_timing_test(self, seconds):
        self.send("t")
        self.send("%g" % seconds)

    def timing_result(self, timeout):
        """The timing test's report: nominal period, mean, std, max and min."""
        m = self.wait_for(r"([\d.]+) ([\d.]+)\s*\nmean ([-\d.]+) us\nstd ([-\d.naif]+) us\n"
                          r"max ([-\d.]+) us at (-?\d+)\nmin ([-\d.]+) us at (-?\d+)", timeout)
        if not m:
            return None
        return {"nominal": float(m.group(1)), "mean": float(m.group(3)), "std": float(m.group(4)),
                "max": float(m.group(5)), "max_at": int(m.group(6)),
                "min": float(m.group(7)), "min_at": int(m.group(8))}


# --- the stream client ------------------------------------------------------

def _client_body(port, stop, count, results):
    """Reads the stream as fast as it comes and notes, for every record, the
    monotonic time of the read that completed it."""
    arrivals = array.array("q")
    error = ""
    s = None
    deadline = time.monotonic() + 10
    while s is None and not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError as e:
            if time.monotonic() > deadline:
                error = "cannot connect: %s" % e
                break
            time.sleep(0.05)
    pending = 0
    if s is not None:
        s.setblocking(False)
        while not stop.is_set():
            ready, _, _ = select.select([s], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = s.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError as e:
                error = "read failed: %s" % e
                break
            now = time.monotonic_ns()
            if not chunk:
                error = "the controller closed the stream"
                break
            complete = (pending + len(chunk)) // RECORD_BYTES
            pending = (pending + len(chunk)) % RECORD_BYTES
            for _ in range(complete):
                arrivals.append(now)
            count.value = len(arrivals)
        s.close()
    results.send((arrivals.tobytes(), error))
    results.close()


class StreamClient:
    """One connection of a keeping-up client, in a process of its own (as a
    user's client would be), from start() to finish()."""

    _ctx = multiprocessing.get_context("fork")

    def __init__(self, port=STREAM_PORT):
        self._stop = self._ctx.Event()
        self._count = self._ctx.Value("q", 0, lock=False)
        self._recv, send = self._ctx.Pipe(duplex=False)
        self._proc = self._ctx.Process(target=_client_body, args=(port, self._stop, self._count, send),
                                       daemon=True)
        self._proc.start()
        send.close()

    def received(self):
        return self._count.value

    def wait_first_record(self, timeout):
        deadline = time.monotonic() + timeout
        while self._count.value == 0 and time.monotonic() < deadline and self._proc.is_alive():
            time.sleep(0.01)
        return self._count.value > 0

    def finish(self, timeout=10):
        """Ends the connection; the arrival times (ns) and an error text."""
        self._stop.set()
        data, error = b"", "client did not report"
        if self._recv.poll(timeout):
            data, error = self._recv.recv()
        self._proc.join(timeout=2)
        if self._proc.is_alive():
            self._proc.kill()
            self._proc.join()
        arrivals = array.array("q")
        arrivals.frombytes(data)
        return arrivals, error


def analyse_arrivals(arrivals, period_ns=PERIOD_NS, tail=8):
    """Tick gaps and arrival latency of one connection.

    Record k of a connection belongs to tick k + g_k, where g_k counts the
    ticks that brought no record (overruns, and records the queue dropped).
    b_k = a_k - k * period is then the tick's phase plus the gaps plus the
    record's latency. A gap lifts b for good; a late record lifts it only
    until the next prompt one. So the suffix minimum of b steps up by one
    period per gap; each step of more than half a period marks that many
    gaps. The last `tail` records are not used to find steps, so that a late
    last read is not taken for a gap. Latency is measured from the fastest
    record of the same stretch between gaps: it is the latency beyond the
    best case (the cycle's own work, the task hand-over, loopback and the
    client's wake-up), not from the tick itself, whose phase the client
    cannot see. A delay of a period or more just before a gap is read as a
    gap: the count of gaps is then high by one, the latency low."""
    n = len(arrivals)
    if n == 0:
        return {"records": 0, "gaps": 0, "gap_at": [], "latencies_us": []}
    b = [arrivals[k] - k * period_ns for k in range(n)]
    suffix = b[:]
    for k in range(n - 2, -1, -1):
        suffix[k] = min(b[k], suffix[k + 1])
    gaps = 0
    gap_at = []  # (record index after the gap, ticks missing, its arrival ns)
    seg_start = 0
    bases = []
    last_step_at = max(0, n - tail)
    for k in range(1, last_step_at):
        step = suffix[k] - suffix[k - 1]
        if step > period_ns / 2:
            missing = int(round(step / period_ns))
            gaps += missing
            gap_at.append((k, missing, arrivals[k]))
            bases.append((seg_start, k, min(b[seg_start:k])))
            seg_start = k
    bases.append((seg_start, n, min(b[seg_start:n])))
    latencies = []
    for start, end, base in bases:
        latencies.extend((b[k] - base) / 1000.0 for k in range(start, end))
    return {"records": n, "gaps": gaps, "gap_at": gap_at, "latencies_us": latencies,
            "span_s": (arrivals[-1] - arrivals[0]) / 1e9}


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    at = max(0, min(len(sorted_values) - 1, int(math.ceil(q * len(sorted_values))) - 1))
    return sorted_values[at]


# --- release latency beside cyclictest -----------------------------------

class LatencyPair:
    """bench/framework/loop_timing (a PeriodicTask at the sample loop's rate
    and priorities) and cyclictest, started together for the same time, so
    that both see the same machine at the same moments. loop_timing runs
    cyclictest after itself when it finds it; here cyclictest runs beside it
    instead, so loop_timing gets a PATH without it.

    The controller's loop holds the highest CPU (its real-time CPU); a second
    loop there would wait behind the controller's cycle at the same priority
    and measure that, not its release. So where there are two CPUs or more,
    loop_timing's loop (HALVIK_RT_CPU) and cyclictest (-a) both run on the
    lowest CPU, beside each other and beside the controller's other
    threads."""

    def __init__(self, loop_timing, seconds):
        self.seconds = seconds
        self.cyclictest = shutil.which("cyclictest")
        env = dict(os.environ)
        env["PATH"] = "/nonexistent"
        cpus = sorted(os.sched_getaffinity(0))
        pin = []
        if len(cpus) >= 2:
            env["HALVIK_RT_CPU"] = str(cpus[0])
            pin = ["-a", str(cpus[0])]
        self._lt = subprocess.Popen([loop_timing, str(seconds)], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self._ct = None
        if self.cyclictest:
            self._ct = subprocess.Popen(
                [self.cyclictest] + pin + ["-m", "-p", str(LOOP_PRIORITY), "-i", str(PERIOD_NS // 1000),
                 "-D", "%ds" % seconds, "-q", "-h", "100000"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)

    def kill(self):
        for p in (self._lt, self._ct):
            if p is not None and p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def result(self, timeout):
        """{'ours': (p50, p99, max), 'cyclictest': (p50, p99, max), ...}; a
        missing side is None."""
        out = {"ours": None, "cyclictest": None, "ours_overruns": None, "ct_samples": 0,
               "ct_overflows": 0, "error": ""}
        try:
            lt_text = self._lt.communicate(timeout=timeout)[0].decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            self.kill()
            out["error"] = "loop_timing did not finish"
            return out
        m = re.search(r"PeriodicTask\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)", lt_text)
        if m:
            out["ours"] = tuple(float(x) for x in m.groups())
        m = re.search(r"^overruns (\d+)", lt_text, re.M)
        if m:
            out["ours_overruns"] = int(m.group(1))
        if not out["ours"]:
            out["error"] = "loop_timing printed no latency: " + lt_text.strip()[-200:]
        if self._ct is None:
            out["error"] += " cyclictest not installed (apt-get install rt-tests)"
            return out
        try:
            ct_text = self._ct.communicate(timeout=timeout)[0].decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            self.kill()
            out["error"] += " cyclictest did not finish"
            return out
        out.update(parse_cyclictest_histogram(ct_text))
        return out


def parse_cyclictest_histogram(text):
    """p50, p99 and max from cyclictest's 1 us histogram; latencies beyond
    its range count as overflows and lie above every bucket."""
    histogram = []
    overflows = 0
    maximum = None
    for line in text.splitlines():
        if line.startswith("#"):
            m = re.match(r"# Max Latencies: (\d+)", line)
            if m:
                maximum = float(m.group(1))
            m = re.match(r"# Histogram Overflows: (\d+)", line)
            if m:
                overflows = int(m.group(1))
            continue
        parts = line.split()
        if len(parts) == 2 and parts[0].isdigit():
            histogram.append((int(parts[0]), int(parts[1])))
    total = overflows + sum(c for _, c in histogram)
    if total == 0 or maximum is None:
        return {"cyclictest": None}
    histogram.sort()
    cumulative = []
    seen = 0
    for bucket, count in histogram:
        seen += count
        cumulative.append(seen)

    def quantile(q):
        rank = int(math.ceil(q * total))
        i = bisect.bisect_left(cumulative, rank)
        return float(histogram[i][0]) if i < len(histogram) else maximum

    return {"cyclictest": (quantile(0.50), quantile(0.99), maximum), "ct_samples": total,
            "ct_overflows": overflows}


# --- the rig's trace -------------------------------------------------------

def read_trace(path):
    """Columns of the trace as lists of floats."""
    columns = {}
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        for name in header:
            columns[name] = []
        lists = [columns[name] for name in header]
        for row in reader:
            if len(row) != len(header):
                continue  # a row cut short by the end of the process
            for values, text in zip(lists, row):
                values.append(float(text))
    return columns


def control_quality(trace, settle_from_s=None):
    """Settling, final error and peaks of a balancing run, from the true
    plant state. Times are the rig's (the machine's stalls taken out)."""
    t = trace["time"]
    theta = trace["theta"]
    phi = trace["phi"]
    enable = trace["motor_enable"]
    n = len(t)
    q = {"rows": n}
    if n == 0:
        return q
    try:
        on = next(i for i in range(n) if enable[i] >= 0.5)
    except StopIteration:
        q["released"] = False
        return q
    q["released"] = True
    # The run while the motor is enabled, up to the quit.
    off = next((i for i in range(on, n) if enable[i] < 0.5), n)
    q["release_s"] = t[on]
    q["enabled_s"] = t[off - 1] - t[on]
    move = TARGET_THETA - theta[on]
    band = 0.01 * abs(move)
    q["move_rad"] = move
    q["band_rad"] = band
    outside = [i for i in range(on, off) if abs(theta[i] - TARGET_THETA) > band]
    if not outside:
        q["settling_s"] = 0.0
    elif outside[-1] + 1 < off:
        q["settling_s"] = t[outside[-1] + 1] - t[on]
    else:
        q["settling_s"] = None  # still outside at the end
    phi_out = [i for i in range(on, off) if abs(phi[i]) > 0.01]
    q["phi_within_001_s"] = (t[phi_out[-1] + 1] - t[on]) if phi_out and phi_out[-1] + 1 < off else (
        0.0 if not phi_out else None)
    last = off - 1
    q["final_theta_error"] = theta[last] - TARGET_THETA
    q["final_phi"] = phi[last]
    q["peak_current"] = max(abs(x) for x in trace["current"][on:off])
    q["peak_rate"] = max(abs(x) for x in trace["theta_dot"][on:off])
    # The hand's error over the last 20 s of the run (all of it if shorter):
    # what the late cycles move, once the release's transient has passed.
    tail = [i for i in range(on, off) if t[last] - t[i] <= 20.0]
    q["tail_s"] = t[last] - t[tail[0]]
    q["tail_max_theta_error"] = max(abs(theta[i] - TARGET_THETA) for i in tail)
    q["tail_rms_theta_error"] = math.sqrt(sum((theta[i] - TARGET_THETA) ** 2 for i in tail) / len(tail))
    if settle_from_s is not None:
        later = [i for i in range(on, off) if t[i] - t[on] >= settle_from_s]
        if later:
            q["late_max_phi"] = max(abs(phi[i]) for i in later)
            q["late_max_theta_error"] = max(abs(theta[i] - TARGET_THETA) for i in later)
    q["exit_enable"] = enable[-1]
    q["exit_volts"] = trace["motor_volts"][-1] if "motor_volts" in trace else float("nan")
    return q


def fmt(x, pattern="%.3f"):
    if x is None:
        return "-"
    return pattern % x


def fail(message, halvik=None):
    sys.stdout.write("FAILED: %s\n" % message)
    if halvik is not None:
        tail = halvik.output()[-2000:]
        sys.stdout.write("--- the controller's last output ---\n%s\n" % tail)
    sys.stdout.flush()
