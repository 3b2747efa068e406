"""Starts the real opsdesk on a session in namespaces of its own and checks
it from outside: where the local server listens, the close on SIGTERM, the
default session it writes back and its debug log, and that nothing it sends
leaves the machine. Usage: session_driver.py PROGRAM SOURCE_DIR CASE THREAD...
where THREAD names the worker threads a started program shows."""
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import opsdesk_driver as driver  # noqa: E402

fail = driver.fail
LISTEN_LIMIT = 30.0
STRACE_SECONDS = 15.0

LOCAL_SESSION = """<?xml version="1.0" encoding="UTF-8"?>
<cvn:MonitorApplicationParameters xmlns:cvn="urn:corvane:cvn"><cvn:ConnectionParameters>
<cvn:ConnectionType>Connection as a server</cvn:ConnectionType>
<cvn:RemoteAccessConnection><cvn:Password>SessionSecret</cvn:Password></cvn:RemoteAccessConnection>
<cvn:LocalServer><cvn:Address>127.0.0.1</cvn:Address></cvn:LocalServer>
<cvn:NetworkTime><cvn:Enable>False</cvn:Enable></cvn:NetworkTime>
</cvn:ConnectionParameters></cvn:MonitorApplicationParameters>
"""


class SessionProgram(driver.Program):
    def start_with(self, arguments, prefix=()):
        if driver.copies_of(self.program):
            fail("another copy of %s is running here" % self.program)
        self.process = subprocess.Popen(list(prefix) + [self.program, "--headless"] + list(arguments),
                                        env=self.environment(), stdin=subprocess.DEVNULL)
        return self.process

    def default_session(self):
        return os.path.join(self.home, "data", "CVN", "DefaultSession.cvn")

    def write_default_session(self, text):
        os.makedirs(os.path.dirname(self.default_session()), exist_ok=True)
        with open(self.default_session(), "w") as out:
            out.write(text)
        os.chmod(self.default_session(), 0o644)


def listeners(kind, port):
    out = subprocess.run(["ss", "-H", "-n", kind], capture_output=True, text=True, timeout=10).stdout
    found = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[3].endswith(":%d" % port):
            found.add(fields[3])
    return found


def wait_listening(p):
    deadline = time.monotonic() + LISTEN_LIMIT
    while time.monotonic() < deadline:
        if p.process.poll() is not None:
            fail("the program ended with %d before it listened" % p.process.returncode)
        if listeners("-ltn", 12654) and listeners("-lun", 12655):
            return
        time.sleep(0.1)
    fail("no listener on 12654 and 12655 after %.0f s" % LISTEN_LIMIT)


def terminate(p, pid=None):
    os.kill(pid or p.process.pid, signal.SIGTERM)
    code = p.wait_exit(driver.CLOSE_LIMIT * 2)
    if code != 0:
        fail("exit code %d after SIGTERM" % code)


def xmllint(*arguments):
    return subprocess.run(["xmllint"] + list(arguments), capture_output=True, text=True, timeout=30)


def case_local_server(p):
    p.write_default_session(LOCAL_SESSION)
    p.start_with([])
    p.wait_ready()
    wait_listening(p)
    for kind, port in (("-ltn", 12654), ("-lun", 12655)):
        if listeners(kind, port) != {"127.0.0.1:%d" % port}:
            fail("%s shows %s for port %d" % (kind, listeners(kind, port), port))
    terminate(p)

    path = p.default_session()
    mode = os.stat(path).st_mode & 0o7777
    if mode != 0o600:
        fail("the default session has mode %o" % mode)
    checked = xmllint("--noout", path)
    if checked.returncode != 0:
        fail("xmllint: " + checked.stderr)
    address = xmllint("--xpath", "string(//*[local-name()='LocalServer']/*[local-name()='Address'])", path)
    if address.stdout.strip() != "127.0.0.1":
        fail("the rewritten session lost its local server address: %r" % address.stdout)

    logs = glob.glob(os.path.join(p.home, "data", "**", "DebugLog_*.txt"), recursive=True)
    if not logs:
        fail("no debug log under %s" % p.home)
    with open(sorted(logs)[-1], "rb") as log:
        content = log.read()
    if not content.startswith(b"\xef\xbb\xbf"):
        fail("the debug log has no byte-order mark")
    if b"Corvane - CVN Monitor Application version 6.6.0.0" not in content:
        fail("the debug log lacks the version line")
    if b"SessionSecret" in content:
        fail("the debug log holds a password of the session")


def case_port_taken(p):
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("127.0.0.1", 12654))
    taken.listen(1)
    try:
        p.write_default_session(LOCAL_SESSION)
        p.start_with([])
        p.wait_ready()
        deadline = time.monotonic() + LISTEN_LIMIT
        while time.monotonic() < deadline and listeners("-lun", 12655):
            time.sleep(0.1)
        time.sleep(1.0)  # the connect runs 100 ms after start-up
        if listeners("-lun", 12655):
            fail("a datagram listener stayed after the server failed to start")
        terminate(p)
    finally:
        taken.close()
    logs = glob.glob(os.path.join(p.home, "data", "**", "DebugLog_*.txt"), recursive=True)
    content = b"".join(open(name, "rb").read() for name in logs)
    if b"Server failed to start" not in content:
        fail("the debug log does not say the server failed to start")


def allowed_destination(line):
    """True when every address in a traced call is local or not a network one."""
    for family in ("AF_INET6", "AF_INET"):
        marker = "sa_family=%s" % family
        start = line.find(marker)
        while start >= 0:
            rest = line[start:]
            if family == "AF_INET":
                at = rest.find('inet_addr("')
                if at < 0 or not rest[at + 11:].startswith("127."):
                    return False
            else:
                at = rest.find('inet_pton(AF_INET6, "')
                address = rest[at + 21:].split('"')[0] if at >= 0 else ""
                if address not in ("::1", "::") and not address.startswith("::ffff:127."):
                    return False
            start = line.find(marker, start + len(marker))
    for family in ("AF_PACKET", "AF_BLUETOOTH"):
        if "sa_family=%s" % family in line:
            return False
    return True


def case_no_traffic_out(p, source_dir):
    if shutil.which("strace") is None:
        if os.environ.get("CI"):
            fail("strace is not installed")
        print("SKIP: strace is not installed", flush=True)
        sys.exit(77)
    trace = os.path.join(p.home, "strace.txt")
    session = os.path.join(source_dir, "console", "shell", "LocalServer.cvn")
    p.start_with([session], prefix=["strace", "-f", "-qq", "-o", trace,
                                    "-e", "trace=connect,sendto,sendmsg,sendmmsg"])
    wait_listening(p)
    for kind, port in (("-ltn", 12654), ("-lun", 12655)):
        if listeners(kind, port) != {"127.0.0.1:%d" % port}:
            fail("%s shows %s for port %d" % (kind, listeners(kind, port), port))
    # A device of the test's own sends from outside the program now and then.
    deadline = time.monotonic() + STRACE_SECONDS
    while time.monotonic() < deadline:
        with socket.create_connection(("127.0.0.1", 12654), timeout=5) as link:
            link.sendall(b"<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"></cvn:Message>")
        time.sleep(1.0)
    pids = driver.copies_of(p.program)
    if len(pids) != 1:
        fail("expected one traced copy, found %s" % pids)
    terminate(p, pids[0])
    with open(trace) as traced:
        lines = traced.read().splitlines()
    bad = [line for line in lines if not allowed_destination(line)]
    if bad:
        fail("traffic to other hosts:\n" + "\n".join(bad[:20]))
    if not lines:
        fail("strace recorded nothing")


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    program_path, source_dir, case = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
    cases = {
        "local_server": case_local_server,
        "port_taken": case_port_taken,
        "no_traffic_out": lambda p: case_no_traffic_out(p, source_dir),
    }
    if case not in cases:
        print(__doc__)
        return 2
    home = tempfile.mkdtemp(prefix="opsdesk-session-")
    program = SessionProgram(program_path, home, sys.argv[4:])
    try:
        cases[case](program)
    finally:
        program.stop()
        shutil.rmtree(home, ignore_errors=True)
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
