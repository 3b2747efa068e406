"""Starts the real opsdesk in its own namespaces and checks it from outside:
its threads, folders and sockets, its close on signals, the one-copy rule
and the restart after faults. Usage: opsdesk_driver.py PROGRAM CASE [THREAD...]
where THREAD names the worker threads a started program shows (the first
is the one faults are sent to)."""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

START_LIMIT = 60.0  # sanitizer builds start slowly
CLOSE_LIMIT = 5.0
SYS_TGKILL = 234  # x86_64

libc = ctypes.CDLL(None, use_errno=True)


def fail(text):
    print("FAIL: " + text, flush=True)
    sys.exit(1)


def threads_of(pid):
    """{tid: name} of the process; empty once it is gone."""
    result = {}
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                    result[int(tid)] = comm.read().strip()
            except OSError:
                pass
    except OSError:
        pass
    return result


def copies_of(program):
    """Pids of running processes of that executable."""
    real = os.path.realpath(program)
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == real:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


class Program:
    def __init__(self, program, home, threads):
        self.program = program
        self.home = home
        self.threads = threads
        self.process = None

    def environment(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = self.home
        env["XDG_DATA_HOME"] = os.path.join(self.home, "data")
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, "config")
        return env

    def start(self, allow_others=False):
        if not allow_others and copies_of(self.program):
            fail("another copy of %s is running here; every start would end at once" % self.program)
        self.process = subprocess.Popen([self.program, "--headless"], env=self.environment(),
                                        stdin=subprocess.DEVNULL)
        return self.process

    def wait_ready(self, previous=None):
        """Waits until every expected thread runs (with thread ids other than
        those of the previous copy); returns {name: tid}."""
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                fail("the program ended with %d before it was ready" % self.process.returncode)
            names = {}
            for tid, name in threads_of(self.process.pid).items():
                if previous is None or tid not in previous:
                    names.setdefault(name, tid)
            if all(t in names for t in self.threads):
                return names
            time.sleep(0.05)
        fail("threads %s did not all appear; seen %s" % (self.threads, sorted(threads_of(self.process.pid).values())))

    def wait_exit(self, limit):
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            # Where each thread of the program waits tells a hang from a slow close.
            for pid in copies_of(self.program):
                for tid, name in sorted(threads_of(pid).items()):
                    try:
                        with open("/proc/%d/task/%d/wchan" % (pid, tid)) as wchan:
                            print("thread %d %s waits in %s" % (tid, name, wchan.read().strip()), flush=True)
                    except OSError:
                        pass
            fail("the program did not end within %.1f s" % limit)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)


def tgkill(pid, tid, sig):
    if libc.syscall(SYS_TGKILL, pid, tid, sig) != 0:
        fail("tgkill failed: errno %d" % ctypes.get_errno())


def tree(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            found.append((os.path.relpath(path, folder), os.path.getmtime(path)))
    return sorted(found)


def reports(home):
    # In the data folder's "Crash Reports", or as Exception_* files in the
    # dated folders of the recordings root once the settings set it.
    found = []
    for root, _, files in os.walk(os.path.join(home, "data")):
        in_reports = "Crash Reports" in root.split(os.sep)
        found.extend(name for name in files if in_reports or name.startswith("Exception_"))
    return found


def case_startup(p):
    p.start()
    p.wait_ready()
    data = os.path.join(p.home, "data")
    found = subprocess.run(["find", data, "-type", "d"], capture_output=True, text=True, timeout=10).stdout
    for sub in ("CVN/EventLogs", "CVN/Locations", "CVN/Devices"):
        if os.path.join(data, sub) not in found.split("\n"):
            fail("find shows no %s:\n%s" % (sub, found))
    listening = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, timeout=10).stdout
    own = [line for line in listening.split("\n") if "pid=%d," % p.process.pid in line]
    if own:
        fail("the program listens: %s" % own)
    # The browser engine is registered at every start but runs only for a
    # map view on the desktop backend: a headless start has no engine process.
    children = subprocess.run(["ps", "-o", "comm=", "--ppid", str(p.process.pid)], capture_output=True, text=True,
                              timeout=10).stdout.split()
    if children:
        fail("a headless start runs %s" % children)


def case_close(p, sig):
    p.start()
    p.wait_ready()
    os.kill(p.process.pid, sig)
    code = p.wait_exit(CLOSE_LIMIT)
    if code != 0:
        fail("exit code %d after signal %d" % (code, sig))


def settled_tree(folder):
    # The first copy's threads run before its settings create the last
    # folders; wait until nothing has changed for a second.
    deadline = time.monotonic() + START_LIMIT
    last = tree(folder)
    stable_since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = tree(folder)
        if now != last:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since >= 1.0:
            return last
    fail("the first copy kept changing its data folders")


OTHER_COPY_TEXT = "Another copy of this program is running; this copy ends"
OTHER_COPY_EXIT = 3  # not the fault code 1, which restarts


def check_refused_copy(p, second, took, allowed=1):
    """A copy that found the first one: without a display it says why and
    ends with its own code, leaving the first copy (and the others allowed
    to run) alone."""
    if second.returncode != OTHER_COPY_EXIT:
        fail("the second copy ended with %d, not %d" % (second.returncode, OTHER_COPY_EXIT))
    if OTHER_COPY_TEXT not in second.stderr:
        fail("the second copy did not say why it ended: %r" % second.stderr)
    if took < 1.0:
        fail("the second copy ended after %.2f s, before its second count" % took)
    if p.process.poll() is not None:
        fail("the first copy ended")
    if p.process.pid not in copies_of(p.program) or len(copies_of(p.program)) != allowed:
        fail("copies running after the second one ended: %s" % copies_of(p.program))


def case_second_copy(p):
    p.start()
    p.wait_ready()
    before = settled_tree(p.home)
    started = time.monotonic()
    second = subprocess.run([p.program, "--headless"], env=p.environment(), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=START_LIMIT)
    check_refused_copy(p, second, time.monotonic() - started)
    after = tree(p.home)
    if after != before:
        changed = sorted(set(before) ^ set(after))
        fail("the second copy changed the data folders: %s" % changed[:10])


# The second copy in a network and mount namespace of its own, whose /dev is
# a fresh one with a system log socket that the test reads.
ISOLATED_START = (
    'mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 && '
    'mknod -m 666 /dev/urandom c 1 9 && mknod -m 666 /dev/random c 1 8 && mkdir /dev/shm && '
    'touch /dev/log && mount --bind "$1" /dev/log && shift && exec "$@" < /dev/null')


def case_second_copy_elsewhere(p):
    p.start()
    p.wait_ready()
    other = Program(p.program, tempfile.mkdtemp(prefix="opsdesk-other-"), p.threads)
    log_path = os.path.join(other.home, "log.sock")
    system_log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        system_log.bind(log_path)
        system_log.settimeout(START_LIMIT)
        started = time.monotonic()
        second = subprocess.run(["unshare", "-m", "-n", "sh", "-c", ISOLATED_START, "sh", log_path, p.program,
                                 "--headless"], env=other.environment(), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=START_LIMIT)
        check_refused_copy(p, second, time.monotonic() - started)
        try:
            line = system_log.recv(4096).decode(errors="replace")
        except socket.timeout:
            fail("nothing reached the system log")
        if OTHER_COPY_TEXT not in line:
            fail("the system log got %r" % line)
    finally:
        system_log.close()
        shutil.rmtree(other.home, ignore_errors=True)


def case_fault_restart(p):
    p.start()
    names = p.wait_ready()
    pid = p.process.pid
    tgkill(pid, names[p.threads[0]], signal.SIGABRT)
    again = p.wait_ready(previous=set(names.values()))
    if p.process.pid != pid or p.process.poll() is not None:
        fail("the program did not come back under the same pid")
    if any(tid in names.values() for tid in again.values()):
        fail("the threads after the restart have old ids")
    if not reports(p.home):
        fail("no report file was written")


def case_fault_limit(p):
    p.start()
    names = p.wait_ready()
    seen = set(names.values())
    for fault in range(1, 5):
        tgkill(p.process.pid, names[p.threads[0]], signal.SIGABRT)
        if fault <= 3:
            names = p.wait_ready(previous=seen)
            seen |= set(names.values())
    code = p.wait_exit(START_LIMIT)
    if code != 1:
        fail("exit code %d after the fourth fault" % code)


def case_main_thread_fault(p):
    p.start()
    p.wait_ready()
    tgkill(p.process.pid, p.process.pid, signal.SIGSEGV)
    code = p.wait_exit(START_LIMIT)
    if code != 1:
        fail("exit code %d after a fault on the main thread" % code)
    time.sleep(0.5)
    if copies_of(p.program):
        fail("a new copy started after a fault on the main thread")


CASES = {
    "startup": case_startup,
    "close_sigterm": lambda p: case_close(p, signal.SIGTERM),
    "close_sigint": lambda p: case_close(p, signal.SIGINT),
    "second_copy": case_second_copy,
    "second_copy_elsewhere": case_second_copy_elsewhere,
    "fault_restart": case_fault_restart,
    "fault_limit": case_fault_limit,
    "main_thread_fault": case_main_thread_fault,
}


def main():
    if len(sys.argv) < 4 or sys.argv[2] not in CASES:
        print(__doc__)
        return 2
    home = tempfile.mkdtemp(prefix="opsdesk-test-")
    program = Program(os.path.realpath(sys.argv[1]), home, sys.argv[3:])
    try:
        CASES[sys.argv[2]](program)
    finally:
        program.stop()
        shutil.rmtree(home, ignore_errors=True)
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
