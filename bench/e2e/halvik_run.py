"""What the demonstration and soak benchmarks share: the controller run as a
user runs it (a pipe for the console, the rig's trace), a stream client that
keeps up and timestamps every record (tools/halvik_stream.py's), the release
latency beside cyclictest (bench/framework/loop_timing --beside), and the sums
over the trace and the stream (the control figures as halvik-sim's summary
defines them, lockstep/RunSummary.h).

Python 3 standard library only. Every process started here is ended here."""

import array
import csv
import math
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import halvik_stream  # noqa: E402

RATE_HZ = 800.0  # the sample loop's rate; one stream record per cycle
PERIOD_NS = 1250000
TARGET_THETA = -1.571296  # rad, where the balance law brings the hand
STREAM_PORT = 3100
VISION_PORT = 3490
RECORD_BYTES = halvik_stream.RECORD.size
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
    pending = 0
    deadline = time.monotonic() + 10
    connected = False
    while not stop.is_set():
        stream = halvik_stream.chunks(port=port, quiet=True, idle=True)
        try:
            for chunk in stream:
                now = time.monotonic_ns()
                connected = True
                if stop.is_set():
                    break
                complete = (pending + len(chunk)) // RECORD_BYTES
                pending = (pending + len(chunk)) % RECORD_BYTES
                for _ in range(complete):
                    arrivals.append(now)
                count.value = len(arrivals)
            break
        except halvik_stream.StreamEnded:
            error = "the controller closed the stream"
            break
        except OSError as e:
            if connected:
                error = "read failed: %s" % e
                break
            if time.monotonic() > deadline:  # the controller is not listening yet
                error = "cannot connect: %s" % e
                break
            time.sleep(0.05)
        finally:
            stream.close()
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
    and priorities) with cyclictest beside it (--beside: started together for
    the same time, so that both see the same machine at the same moments).

    The controller's loop holds the highest CPU (its real-time CPU); a second
    loop there would wait behind the controller's cycle at the same priority
    and measure that, not its release. So where there are two CPUs or more,
    loop_timing's loop and cyclictest both run on the lowest CPU
    (HALVIK_RT_CPU), beside each other and beside the controller's other
    threads."""

    def __init__(self, loop_timing, seconds):
        self.seconds = seconds
        env = dict(os.environ)
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) >= 2:
            env["HALVIK_RT_CPU"] = str(cpus[0])
        self._lt = subprocess.Popen([loop_timing, str(seconds), "--beside"], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def kill(self):
        if self._lt.poll() is None:
            os.killpg(self._lt.pid, signal.SIGKILL)
            self._lt.wait()

    def result(self, timeout):
        """{'ours': (p50, p99, max), 'cyclictest': (p50, p99, max), ...}; a
        missing side is None."""
        out = {"ours": None, "cyclictest": None, "ours_overruns": None, "ct_samples": 0, "error": ""}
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
        m = re.search(r"cyclictest\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+\(.*, (\d+) samples\)", lt_text)
        if m:
            out["cyclictest"] = tuple(float(x) for x in m.groups()[:3])
            out["ct_samples"] = int(m.group(4))
        else:
            m = re.search(r"cyclictest\s+\((.*)\)", lt_text)
            out["error"] += " cyclictest: " + (m.group(1) if m else "no figures")
        return out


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


def _settled_at(t, theta, bound):
    """The time from which |theta - target| stays within `bound` to the end:
    that of the sample after the last one outside it (the first sample's when
    none was); None when the last sample itself is outside."""
    if not t or abs(theta[-1] - TARGET_THETA) > bound:
        return None
    for i in range(len(t) - 1, -1, -1):
        if abs(theta[i] - TARGET_THETA) > bound:
            return t[i + 1]
    return t[0]


def control_quality(trace, hold_from_s=None):
    """The figures of a balancing run from the true plant state while the
    motor was enabled, as halvik-sim's summary defines them
    (lockstep/RunSummary.h): times from the enable, the hand's move from 0 to
    the target, settled to a bound from the sample on which |theta - target|
    stays within it to the end, the hand's error in the steady state (the
    second half of the run, or from the settling to 1 % on if that is
    later), and the peaks. Times are the rig's (the machine's stalls taken
    out). hold_from_s: also the largest |phi| and |theta - target| from that
    many seconds after the enable on."""
    t_all = trace["time"]
    n = len(t_all)
    q = {"rows": n}
    if n == 0:
        return q
    enable = trace["motor_enable"]
    try:
        on = next(i for i in range(n) if enable[i] >= 0.5)
    except StopIteration:
        q["released"] = False
        return q
    q["released"] = True
    # The run while the motor is enabled, up to the quit.
    off = next((i for i in range(on, n) if enable[i] < 0.5), n)
    t = [x - t_all[on] for x in t_all[on:off]]
    theta = trace["theta"][on:off]
    phi = trace["phi"][on:off]
    q["release_s"] = t_all[on]
    q["end_s"] = t[-1]
    q["peak_current"] = max(abs(x) for x in trace["current"][on:off])
    q["peak_rate"] = max(abs(x) for x in trace["theta_dot"][on:off])
    q["final_phi"] = phi[-1]
    q["settle_1pct_s"] = _settled_at(t, theta, 0.01 * abs(TARGET_THETA))
    q["settle_10mrad_s"] = _settled_at(t, theta, 0.010)
    q["max_error"] = q["rms_error"] = None
    if q["settle_1pct_s"] is not None:
        steady = [i for i in range(len(t)) if t[i] >= max(q["settle_1pct_s"], t[-1] / 2.0)]
        errors = [theta[i] - TARGET_THETA for i in steady]
        q["max_error"] = max(abs(x) for x in errors)
        q["rms_error"] = math.sqrt(sum(x * x for x in errors) / len(errors))
    if hold_from_s is not None:
        later = [i for i in range(len(t)) if t[i] >= hold_from_s]
        if later:
            q["late_max_phi"] = max(abs(phi[i]) for i in later)
            q["late_max_theta_error"] = max(abs(theta[i] - TARGET_THETA) for i in later)
    q["exit_enable"] = enable[-1]
    q["exit_volts"] = trace["motor_volts"][-1] if "motor_volts" in trace else float("nan")
    return q


def control_line(q):
    """The figures of control_quality in the words of halvik-sim's summary."""
    def seconds(x):
        return "never" if x is None else "%.3f s" % x

    line = "settled to 1%% (%.1f mrad) %s, to 10 mrad %s" % (
        abs(TARGET_THETA) * 10.0, seconds(q["settle_1pct_s"]), seconds(q["settle_10mrad_s"]))
    if q["max_error"] is not None:
        line += "; hand error after settling max %.2f mrad, rms %.2f mrad" % (q["max_error"] * 1e3, q["rms_error"] * 1e3)
    return line + "; peak current %.3f A, peak hand rate %.3f rad/s" % (q["peak_current"], q["peak_rate"])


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
