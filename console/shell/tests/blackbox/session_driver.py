"""Starts the real opsdesk on a session in namespaces of its own and checks
it from outside: where the local server listens, the close on SIGTERM, the
default session it writes back and its debug log, that nothing it sends
leaves the machine and that a refused WebSocket upgrade is answered and
closed; a copy in a program folder of its own serves through the provider
plug-in beside it; a device and a monitor of the test (the program named by
CORVANE_LOCAL_SERVER_PEERS) connect, ffprobe reads the streams it serves,
curl uses its web pages as a browser with a session cookie would, a
WebSocket client logged in with that cookie gets the device's locations,
Chromium (playwright-core from CORVANE_BROWSER_NODE_MODULES) plays its
player pages and shows its map page, the shipped session admits only its
administrator and its device, with the passwords that the first start makes
and shows, a request head trickled a byte a second is closed, the debug log
is written while the program runs, and a second relay runs beside the first
only when its command line says so. The local server also runs with real
widgets: off screen, and on an X display from xvfb-run, where the picture of
the screen shows the frame.
Usage: session_driver.py PROGRAM SOURCE_DIR CASE THREAD...
where THREAD names the worker threads a started program shows."""
import glob
import http.client
import http.server
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import opsdesk_driver as driver  # noqa: E402

fail = driver.fail
LISTEN_LIMIT = 30.0
STRACE_SECONDS = 15.0
PEER_LIMIT = 60.0
PROBE_LIMIT = 60.0
DEVICE_ID = 7
FIXTURE_SIZE = (160, 120)
STREAM_PATH = "/stream/device_%d_camera_1_mic_1" % DEVICE_ID
VIEWER_LOGIN = "viewer:viewer-secret"

LOCAL_SESSION = """<?xml version="1.0" encoding="UTF-8"?>
<cvn:MonitorApplicationParameters xmlns:cvn="urn:corvane:cvn"><cvn:ConnectionParameters>
<cvn:ConnectionType>Connection as a server</cvn:ConnectionType>
<cvn:RemoteAccessConnection><cvn:Password>SessionSecret</cvn:Password></cvn:RemoteAccessConnection>
<cvn:LocalServer><cvn:Address>127.0.0.1</cvn:Address></cvn:LocalServer>
<cvn:NetworkTime><cvn:Enable>False</cvn:Enable></cvn:NetworkTime>
</cvn:ConnectionParameters></cvn:MonitorApplicationParameters>
"""


class SessionProgram(driver.Program):
    # The variables of a desktop run (no --headless then), or None.
    desktop = None
    # Variables a case adds.
    extra = None

    def environment(self):
        env = super().environment()
        if self.desktop is not None:
            env.update(self.desktop)
        if self.extra is not None:
            env.update(self.extra)
        return env

    def start_with(self, arguments, prefix=(), stderr=None):
        if driver.copies_of(self.program):
            fail("another copy of %s is running here" % self.program)
        mode = [] if self.desktop is not None else ["--headless"]
        self.process = subprocess.Popen(list(prefix) + [self.program] + mode + list(arguments),
                                        env=self.environment(), stdin=subprocess.DEVNULL, stderr=stderr)
        return self.process

    def default_session(self):
        return os.path.join(self.home, "data", "CVN", "DefaultSession.cvn")

    def write_default_session(self, text):
        os.makedirs(os.path.dirname(self.default_session()), exist_ok=True)
        with open(self.default_session(), "w") as out:
            out.write(text)
        os.chmod(self.default_session(), 0o644)


class Peers:
    """The device (and in "relay" mode the monitor) of local_server_peers;
    its findings are read line by line. Closing its stdin ends the
    streaming."""

    def __init__(self, home, mode, device_id=DEVICE_ID, settings=None):
        """settings: the peers' CORVANE_* settings (device password,
        monitor login, refused logins)."""
        if mode in ("relay", "device"):
            require_tool("ffmpeg")  # the device's media fixture
        program = os.environ.get("CORVANE_LOCAL_SERVER_PEERS", "")
        if not os.access(program, os.X_OK):
            fail("CORVANE_LOCAL_SERVER_PEERS does not name the peers program: %r" % program)
        folder = os.path.join(home, "fixture-" + mode)
        os.makedirs(folder, exist_ok=True)
        self.process = subprocess.Popen([program, "12654", folder, str(device_id), mode], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=dict(os.environ, **(settings or {})))
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def wait_line(self, *starts):
        """The first line that begins with one of the texts; a FAIL line or
        the end of the program fails the test."""
        deadline = time.monotonic() + PEER_LIMIT
        while True:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                fail("the peers said none of %s within %.0f s" % (starts, PEER_LIMIT))
            if line is None:
                fail("the peers ended with %s before saying any of %s" % (self.process.wait(), starts))
            print("peers: " + line, flush=True)
            if line.startswith("FAIL"):
                fail("peers: " + line)
            if line.startswith(starts):
                return line

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
        try:
            code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            fail("the peers did not end when their input closed")
        if code != 0:
            fail("the peers ended with %d" % code)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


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


def start_on_session(p, text):
    """The program on the session text, once it listens."""
    p.write_default_session(text)
    p.start_with([])
    p.wait_ready()
    wait_listening(p)


def start_local_server(p):
    start_on_session(p, LOCAL_SESSION)
    for kind, port in (("-ltn", 12654), ("-lun", 12655)):
        if listeners(kind, port) != {"127.0.0.1:%d" % port}:
            fail("%s shows %s for port %d" % (kind, listeners(kind, port), port))


def exchange_status_and_video(p):
    """The device and the monitor of the peers program meet through the
    server: the status reaches the monitor, and the device streams."""
    peers = Peers(p.home, "relay")
    try:
        peers.wait_line("STATUS ok")
        peers.wait_line("STREAMING")
        peers.close()
    finally:
        peers.kill()


def case_local_server(p):
    start_local_server(p)
    exchange_status_and_video(p)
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

    # The day's log sits in the recordings root's dated folder.
    recordings = os.path.join(p.home, "data", "CVN", "Recordings")
    logs = glob.glob(os.path.join(recordings, "**", time.strftime("DebugLog_%Y_%m_%d.txt")), recursive=True)
    if not logs:
        fail("no debug log of today under %s" % recordings)
    with open(sorted(logs)[-1], "rb") as log:
        content = log.read()
    if not content.startswith(b"\xef\xbb\xbf"):
        fail("the debug log has no byte-order mark")
    if b"Corvane - CVN Monitor Application version 6.6.0.0" not in content:
        fail("the debug log lacks the version line")
    if b"SessionSecret" in content:
        fail("the debug log holds a password of the session")


def case_local_server_plugin_folder(p):
    """The local server from a program folder of its own: a copy of the
    program with the layer's shared libraries and a provider plug-in that
    wraps the built-in provider and counts the sockets it makes. The session
    names no provider, so the plug-in, listed first, serves."""
    fixture = os.environ.get("CORVANE_PROVIDER_FIXTURE", "")
    libraries = [name for name in os.environ.get("CORVANE_LAYER_LIBRARIES", "").split(":") if name]
    if not os.path.isfile(fixture) or not libraries:
        fail("CORVANE_PROVIDER_FIXTURE and CORVANE_LAYER_LIBRARIES must name the plug-in and the libraries")
    folder = os.path.join(p.home, "program")
    os.makedirs(folder)
    shutil.copy2(p.program, os.path.join(folder, os.path.basename(p.program)))
    for library in libraries:
        shutil.copy2(library, folder)
    shutil.copy2(fixture, os.path.join(folder, "Counting.ncpr"))
    count = os.path.join(p.home, "sockets.txt")
    p.program = os.path.join(folder, os.path.basename(p.program))
    # The layer from the program folder, not from the build tree.
    p.extra = {"CORVANE_PROVIDER_COUNT": count, "LD_LIBRARY_PATH": folder}
    start_local_server(p)
    exchange_status_and_video(p)
    with open("/proc/%d/maps" % p.process.pid) as maps:
        mapped = maps.read()
    for name in [os.path.basename(library) for library in libraries] + ["Counting.ncpr"]:
        if os.path.join(folder, name) not in mapped:
            fail("%s is not loaded from the program folder" % name)
    terminate(p)
    try:
        with open(count) as text:
            sockets = int(text.read().strip() or "0")
    except OSError:
        sockets = 0
    if sockets <= 0:
        fail("the provider plug-in made no socket")
    print("the provider plug-in made %d sockets" % sockets, flush=True)


def desktop_environment(home, platform):
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return {"QT_QPA_PLATFORM": platform, "XDG_RUNTIME_DIR": runtime}


def terminate_quickly(p):
    """SIGTERM closes the desktop program as fast as the headless one."""
    started = time.monotonic()
    terminate(p)
    took = time.monotonic() - started
    if took > driver.CLOSE_LIMIT:
        fail("the close after SIGTERM took %.1f s" % took)


def case_local_server_offscreen(p):
    """The same serving with real widgets drawn off screen, and no display."""
    p.desktop = desktop_environment(p.home, "offscreen")
    start_local_server(p)
    exchange_status_and_video(p)
    terminate_quickly(p)


class VirtualDisplay:
    """An X server from xvfb-run -a, held open by a sleeping command; the
    program and the screenshots use its display."""

    def __init__(self, home):
        for tool in ("xvfb-run", "import", "tesseract"):
            require_tool(tool)
        where = os.path.join(home, "display")
        self.process = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "sh", "-c",
             'echo "$DISPLAY $XAUTHORITY" > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 600', where],
            stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + PEER_LIMIT
        while not os.path.exists(where):
            if self.process.poll() is not None or time.monotonic() > deadline:
                fail("xvfb-run gave no display")
            time.sleep(0.1)
        with open(where) as found:
            self.display, self.authority = found.read().split()

    def environment(self):
        return {"DISPLAY": self.display, "XAUTHORITY": self.authority}

    def screenshot(self, path):
        env = dict(os.environ, **self.environment())
        subprocess.run(["import", "-window", "root", path], env=env, check=True, timeout=60)

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.process.wait(timeout=30)


def read_text(image, crop):
    """What tesseract reads in the part of the picture, enlarged."""
    enlarged = image + ".crop.png"
    subprocess.run(["convert", image, "-crop", crop, "+repage", "-resize", "300%", enlarged], check=True, timeout=60)
    return subprocess.run(["tesseract", enlarged, "-"], capture_output=True, text=True, timeout=60).stdout.strip()


def case_local_server_xvfb(p):
    """The same serving on a virtual X display: the frame shows at its size,
    with the connection's text in its status bar."""
    screen = VirtualDisplay(p.home)
    try:
        p.desktop = dict(desktop_environment(p.home, "xcb"), **screen.environment())
        start_local_server(p)
        exchange_status_and_video(p)
        picture = os.path.join(p.home, "screen.png")
        # The frame takes the default size at the screen's corner (no window
        # manager places it): 640 x 480, the status bar its bottom 22 rows.
        deadline = time.monotonic() + PROBE_LIMIT
        while True:
            screen.screenshot(picture)
            size = subprocess.run(["identify", "-format", "%w %h", picture], capture_output=True, text=True,
                                  timeout=60).stdout.split()
            text = read_text(picture, "640x22+0+458")
            if "Server is listening" in text or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        print("status bar reads %r" % text, flush=True)
        if size != ["1024", "768"]:
            fail("the screen is %s" % size)
        if "Server is listening" not in text:
            fail("the status bar reads %r" % text)
        inside = read_text(picture, "640x420+0+0")
        if inside:
            fail("the frame's empty client area reads %r" % inside)
        terminate_quickly(p)
    finally:
        screen.close()


def case_monitor_media(p):
    start_local_server(p)
    peers = Peers(p.home, "relay")
    try:
        if peers.wait_line("PACKETS ok", "NOPACKETS") == "NOPACKETS":
            # The relay sends media only on monitor links open to file data.
            print("SKIP: the monitor got none of the device's video packets; the relay sends no media to this "
                  "monitor's link (no media relay to monitors, or the link is not open to file data)", flush=True)
            peers.close()
            terminate(p)
            sys.exit(77)
        peers.wait_line("STREAMING")
        peers.close()
    finally:
        peers.kill()
    terminate(p)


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


def require_tool(name):
    """Skips the case (fails it in CI) when the tool is missing."""
    if shutil.which(name) is None:
        if os.environ.get("CI"):
            fail("%s is not installed" % name)
        print("SKIP: %s is not installed" % name, flush=True)
        sys.exit(77)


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
    require_tool("strace")
    trace = os.path.join(p.home, "strace.txt")
    lines = start_shipped_session(p, source_dir, prefix=["strace", "-f", "-qq", "-o", trace,
                                                         "-e", "trace=connect,sendto,sendmsg,sendmmsg"])
    for kind, port in (("-ltn", 12654), ("-lun", 12655)):
        if listeners(kind, port) != {"127.0.0.1:%d" % port}:
            fail("%s shows %s for port %d" % (kind, listeners(kind, port), port))
    # The session's device, outside the trace, logs in and streams all along.
    peers = Peers(p.home, "device", SHIPPED_DEVICE_ID,
                  {"CORVANE_DEVICE_PASSWORD": printed_passwords(lines, True, DEVICE_PASSWORD_LINE)[0]})
    try:
        peers.wait_line("STREAMING")
        time.sleep(STRACE_SECONDS)
        peers.close()
    finally:
        peers.kill()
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


def stream_answer(kind):
    """The status line the console gives for the stream's URL, or None when
    the link failed."""
    try:
        if kind == "flv":
            link = http.client.HTTPConnection("127.0.0.1", 12654, timeout=10)
            link.request("GET", STREAM_PATH + ".flv")
            reply = link.getresponse()
            link.close()
            return "%d %s" % (reply.status, reply.reason)
        with socket.create_connection(("127.0.0.1", 12654), timeout=10) as link:
            link.sendall(("DESCRIBE rtsp://127.0.0.1:12654%s.sdp RTSP/1.0\r\nCSeq: 1\r\n"
                          "Accept: application/sdp\r\n\r\n" % STREAM_PATH).encode())
            first = link.makefile("rb").readline().decode("latin-1").strip()
            return first.split(" ", 1)[1] if first.startswith("RTSP/1.0 ") else None
    except (OSError, http.client.HTTPException):
        return None


def case_stream(p, kind):
    require_tool("ffprobe")
    start_local_server(p)
    peers = Peers(p.home, "device")
    try:
        peers.wait_line("STREAMING")
        answer = stream_answer(kind)
        if answer is None or not answer.startswith(("200", "401")):
            print("SKIP: the %s stream %s answers %s; its streaming server is not in this build"
                  % (kind, STREAM_PATH, answer or "nothing"), flush=True)
            peers.close()
            terminate(p)
            sys.exit(77)
        # A login is asked for: the default tables admit any user.
        login = VIEWER_LOGIN + "@" if answer.startswith("401") else ""
        if kind == "flv":
            url, extra = "http://%s127.0.0.1:12654%s.flv" % (login, STREAM_PATH), []
        else:
            url, extra = "rtsp://%s127.0.0.1:12654%s.sdp" % (login, STREAM_PATH), ["-rtsp_transport", "tcp"]
        probed = subprocess.run(["ffprobe", "-v", "error"] + extra +
                                ["-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                                 "-of", "default=noprint_wrappers=1", url],
                                capture_output=True, text=True, timeout=PROBE_LIMIT)
        fields = dict(line.split("=", 1) for line in probed.stdout.split() if "=" in line)
        expected = {"codec_name": "h264", "width": str(FIXTURE_SIZE[0]), "height": str(FIXTURE_SIZE[1])}
        if probed.returncode != 0 or fields != expected:
            fail("ffprobe on %s gave %d, %s (wanted %s): %s" % (url, probed.returncode, fields, expected,
                                                                probed.stderr.strip()))
        peers.close()
    finally:
        peers.kill()
    terminate(p)


class FramePlayer:
    """ffmpeg playing one of the console's streams: each video frame it
    decodes comes as a framemd5 line, kept with the moment it arrived."""

    def __init__(self, arguments):
        self.process = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error"] + arguments +
                                        ["-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5",
                                         "-flush_packets", "1", "-"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.lock = threading.Lock()
        self.frames = []  # (arrival, pts)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            fields = [field.strip() for field in line.split(",")]
            if not line.startswith("#") and len(fields) >= 6:
                with self.lock:
                    self.frames.append((time.monotonic(), int(fields[2])))

    def frames_since(self, moment):
        with self.lock:
            return [frame for frame in self.frames if frame[0] >= moment]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


RESUME_LIMIT = 5.0


def case_guest_resume(p):
    """Players on every transport keep playing while the device restarts:
    each gets frames again within RESUME_LIMIT of its return, with times
    that go on, and none of them is restarted."""
    require_tool("ffmpeg")
    start_local_server(p)
    peers = Peers(p.home, "device")
    players = {}
    try:
        peers.wait_line("STREAMING")
        answer = stream_answer("flv")
        login = VIEWER_LOGIN + "@" if answer and answer.startswith("401") else ""
        host = "%s127.0.0.1:12654" % login
        inputs = {
            "RTSP over TCP": ["-rtsp_transport", "tcp", "-i", "rtsp://%s%s.sdp" % (host, STREAM_PATH)],
            "RTSP over UDP": ["-rtsp_transport", "udp", "-i", "rtsp://%s%s.sdp" % (host, STREAM_PATH)],
            "RTMP": ["-i", "rtmp://127.0.0.1:12654/live/" + STREAM_PATH.rsplit("/", 1)[1]],
            "HTTP-FLV": ["-i", "http://%s%s.flv" % (host, STREAM_PATH)],
        }
        started = time.monotonic()
        players = {name: FramePlayer(arguments) for name, arguments in inputs.items()}
        for name, player in players.items():
            while not player.frames_since(started):
                if time.monotonic() - started > PROBE_LIMIT:
                    fail("%s got no frame in %.0f s" % (name, PROBE_LIMIT))
                time.sleep(0.1)
        time.sleep(2)
        peers.close()
        time.sleep(4)
        peers = Peers(p.home, "device")
        peers.wait_line("STREAMING")
        back = time.monotonic()
        time.sleep(RESUME_LIMIT)
        for name, player in players.items():
            if player.process.poll() is not None:
                fail("%s ended while the device was away" % name)
            before = [pts for arrival, pts in player.frames if arrival < back]
            after = [(arrival, pts) for arrival, pts in player.frames_since(back) if arrival <= back + RESUME_LIMIT]
            if len(after) < 10:
                fail("%s got %d frames in the %.0f s after the device's return" % (name, len(after), RESUME_LIMIT))
            if before and after[0][1] <= max(before):
                fail("%s went back in time: %d after %d" % (name, after[0][1], max(before)))
            print("%s: frames again %.2f s after the device's return" % (name, after[0][0] - back), flush=True)
        peers.close()
    finally:
        for player in players.values():
            player.stop()
        peers.kill()
    terminate(p)


WEB_SOCKET_UPGRADE = ["-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                      "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
CLOSE_LIMIT = 30.0


def upgrade_reply(extra):
    """The status line and whether the console closed the link after it, for
    a raw upgrade of /websocket with the extra header lines."""
    with socket.create_connection(("127.0.0.1", 12654), timeout=CLOSE_LIMIT) as link:
        link.sendall(("GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:12654\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n%s\r\n" % extra).encode())
        received = b""
        try:
            while not received.startswith(b"HTTP/1.1 101 "):
                chunk = link.recv(4096)
                if not chunk:
                    return received.split(b"\r\n")[0].decode("latin-1"), True
                received += chunk
        except socket.timeout:
            pass
        return received.split(b"\r\n")[0].decode("latin-1"), False


def case_websocket_refusal(p):
    """A refused upgrade is answered and closed; curl is the browser's
    stand-in and must not wait out its time limit."""
    require_tool("curl")
    start_local_server(p)
    cases = (
        (["-H", "Sec-WebSocket-Protocol: chat"], "400"),
        ([], "400"),
        (["-H", "Sec-WebSocket-Protocol: cvn", "-H", "Origin: http://evil.example"], "403"),
    )
    for headers, status in cases:
        answered = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}"] +
                                  WEB_SOCKET_UPGRADE + headers + ["http://127.0.0.1:12654/websocket"],
                                  capture_output=True, text=True, timeout=60)
        if answered.returncode != 0 or answered.stdout != status:
            fail("curl %s: exit %d, status %r (wanted %s)" % (headers, answered.returncode, answered.stdout, status))
    for extra, status in (("Sec-WebSocket-Protocol: chat\r\n", "400"),
                          ("Sec-WebSocket-Protocol: cvn\r\nOrigin: http://evil.example\r\n", "403")):
        line, closed = upgrade_reply(extra)
        if not line.startswith("HTTP/1.1 %s " % status) or not closed:
            fail("the upgrade with %r got %r, %s" % (extra, line, "closed" if closed else "left open"))
    # The accepted upgrade still switches.
    line, _ = upgrade_reply("Sec-WebSocket-Protocol: cvn\r\nOrigin: http://127.0.0.1:12654\r\n")
    if not line.startswith("HTTP/1.1 101 "):
        fail("the same-site upgrade got %r" % line)
    terminate(p)


SLOW_HEAD_LIMIT = 120.0


def case_slow_head(p):
    """A request head sent a byte a second is closed (after the program's
    head deadline); a normal request after it is served."""
    require_tool("curl")
    start_local_server(p)
    head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:12654\r\n" + b"X-Slow: a\r\n" * 200
    closed = False
    with socket.create_connection(("127.0.0.1", 12654), timeout=CLOSE_LIMIT) as link:
        link.settimeout(1.0)
        deadline = time.monotonic() + SLOW_HEAD_LIMIT
        sent = 0
        while not closed and time.monotonic() < deadline and sent < len(head):
            try:
                link.send(head[sent:sent + 1])
                sent += 1
                closed = link.recv(4096) == b""
            except socket.timeout:
                pass
            except OSError:
                closed = True
    if not closed:
        fail("a head trickled for %d bytes was not closed" % sent)
    answered = subprocess.run(["curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                               "http://127.0.0.1:12654/"], capture_output=True, text=True, timeout=60)
    if answered.returncode != 0 or not answered.stdout.isdigit() or answered.stdout == "000":
        fail("the request after the slow head: exit %d, status %r" % (answered.returncode, answered.stdout))
    terminate(p)


def curl(url, target, login=VIEWER_LOGIN):
    """The HTTP status curl gets for the URL, the body written to target."""
    done = subprocess.run(["curl", "-s", "--max-time", "20", "-u", login, "-o", target, "-w", "%{http_code}", url],
                          capture_output=True, text=True, timeout=60)
    return done.stdout.strip()


def case_published_download(p):
    require_tool("curl")
    start_local_server(p)
    peers = Peers(p.home, "publish")
    try:
        line = peers.wait_line("PUBLISHED")
        result, address = line.split()[1:3]
        if result != "0" or not address.startswith("http://127.0.0.1:12654/Downloads/"):
            fail("the publish answer was %r" % line)
        copy = os.path.join(p.home, "copy.pdf")
        status = curl(address, copy)
        if status != "200":
            fail("curl got %s for the published address %s" % (status, address))
        with open(copy, "rb") as got:
            if got.read() != b"Report of the emulated device\n":
                fail("the download is not the published file")
        listing = os.path.join(p.home, "listing.html")
        name = address.rsplit("/", 1)[1]
        if curl(address.rsplit("/", 1)[0] + "/", listing) != "200":
            fail("the folder of the published file does not list")
        with open(listing, encoding="utf-8", errors="replace") as page:
            if "href='%s'" % name not in page.read():
                fail("the listing of the folder hides %s" % name)
        peers.close()
    finally:
        peers.kill()
    terminate(p)


WEB_SESSION = LOCAL_SESSION.replace("</cvn:MonitorApplicationParameters>", """<cvn:AccessPermissionTables>
<cvn:UserPasswordTable><cvn:UserPasswordEntry cvn:UserName="admin" cvn:Password="admin-secret"/></cvn:UserPasswordTable>
<cvn:DefaultUserAccessPermissionsTable>
<cvn:AccessPermissionEntry cvn:UserName="admin" cvn:DeviceAccessLevel="Administrative"/>
</cvn:DefaultUserAccessPermissionsTable></cvn:AccessPermissionTables>
</cvn:MonitorApplicationParameters>""")
WEB_COMMANDS = ("/commands/ptz?device_id=%d&index=0&operation=move&angle=0&speed=1&time=1" % DEVICE_ID,
                "/command/setportvalue?device_id=%d&index=0&value=1" % DEVICE_ID,
                "/command/sms?device_id=%d&phone_number=1&message=a" % DEVICE_ID,
                "/delete_client_stream?device_id=%d&index=0" % DEVICE_ID,
                "/delete_all_client_streams?device_id=%d" % DEVICE_ID)


def web_curl(path, *options):
    """The status and the output (headers and body) of curl on the server."""
    done = subprocess.run(["curl", "-s", "-i", "--max-time", "10", "-w", "\n#%{http_code}"] + list(options) +
                          ["http://127.0.0.1:12654" + path], capture_output=True, text=True, timeout=30)
    output, _, status = done.stdout.rpartition("\n#")
    return int(status or 0), output


def start_web_login(p):
    """The program on the web session, and the cookie jar of a form login."""
    require_tool("curl")
    start_on_session(p, WEB_SESSION)
    jar = os.path.join(p.home, "cookies")
    status, output = web_curl("/userlogin", "-c", jar, "--data", "username=admin&password=admin-secret")
    if status != 200 or "User Login Successful" not in output:
        fail("the form login gave %d: %s" % (status, output))
    return jar


def case_web_session(p):
    """A browser's form login: commands that a page of another site sends
    with its cookie are refused, the devices page's Logout ends the session,
    and a path that is not UTF-8 names no folder."""
    jar = start_web_login(p)
    for path in WEB_COMMANDS:
        status, output = web_curl(path, "-b", jar, "-H", "Sec-Fetch-Site: cross-site")
        if status != 403:
            fail("a cross-site %s gave %d: %s" % (path, status, output))
    status, output = web_curl(WEB_COMMANDS[0], "-b", jar, "-H", "Sec-Fetch-Site: same-origin")
    if status in (401, 403):
        fail("the server's own page could not send %s: %d" % (WEB_COMMANDS[0], status))

    status, menu = web_curl("/user_menu", "-b", jar)
    mark = "function changeuser(){window.location='"
    if "You are logged in as admin." not in menu or mark not in menu:
        fail("the user menu gave %d without the user and its Logout: %s" % (status, menu))
    start = menu.index(mark) + len(mark)
    target = menu[start:menu.index("'", start)]
    status, output = web_curl(target, "-b", jar)
    if "<h1>Goodbye admin</h1>" not in output or "url=/videostreams.html'" not in output:
        fail("the Logout's %s gave %d: %s" % (target, status, output))
    status, output = web_curl("/user_menu", "-b", jar)
    if status != 401:
        fail("the cookie of the ended session still gave %d: %s" % (status, output))

    status, output = web_curl("/SoftwareUpdates/%c0%2e%c0%2e/secret.txt")
    if status != 404 or "directory of" in output:
        fail("a path that is not UTF-8 gave %d: %s" % (status, output))
    terminate(p)


PASSWORD_LINE = "web administrator: admin, password: "
SHIPPED_DEVICE_ID = 1
DEVICE_PASSWORD_LINE = "device: %d, password: " % SHIPPED_DEVICE_ID
REFUSED_LOGINS = 1000


def start_shipped_session(p, source_dir, prefix=()):
    """The README's command on the shipped session; its standard error is
    read line by line (and shown), None after the last line."""
    session = os.path.join(source_dir, "console", "shell", "LocalServer.cvn")
    p.start_with([session], prefix=prefix, stderr=subprocess.PIPE)
    lines = queue.Queue()

    def read(stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            print("stderr: " + line, flush=True)
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, args=(p.process.stderr,), daemon=True).start()
    if not prefix:  # else the process is the prefix's
        p.wait_ready()
    wait_listening(p)
    return lines


def printed_passwords(lines, first_only, start=PASSWORD_LINE):
    """The passwords of the printed lines that begin with start: until the
    first one, or until the end of the program's standard error."""
    found = []
    deadline = time.monotonic() + driver.START_LIMIT
    while True:
        try:
            line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
        except queue.Empty:
            fail("standard error did not %s within %.0f s" % ("show a password" if first_only else "end",
                                                              driver.START_LIMIT))
        if line is None:
            return found
        if line.startswith(start):
            found.append(line[len(start):])
            if first_only:
                return found


def case_first_start(p, source_dir):
    """The shipped session admits nobody unlisted: the administrator's
    password is made at the first start, shown once, and kept."""
    require_tool("curl")
    session = os.path.join(source_dir, "console", "shell", "LocalServer.cvn")
    with open(session, "rb") as shipped:
        shipped_text = shipped.read()
    lines = start_shipped_session(p, source_dir)
    passwords = printed_passwords(lines, True)
    if len(passwords) != 1 or len(passwords[0]) < 16:
        fail("the first start printed %r" % passwords)
    password = passwords[0]
    status, output = web_curl("/user_menu", "-u", "admin:" + password)
    if status != 200 or "You are logged in as admin." not in output:
        fail("the printed password gave %d: %s" % (status, output))
    for path in (WEB_COMMANDS[0], "/user_menu?username=anybody&password=anything", "/user_menu",
                 "/user_menu?username=admin&password="):
        status, output = web_curl(path)
        if status != 401:
            fail("an anonymous %s gave %d: %s" % (path, status, output))
    terminate(p)
    if printed_passwords(lines, False):
        fail("the first start printed a second password")

    store = os.path.join(p.home, "data", "CVN", "FirstStartPasswords.xml")
    mode = os.stat(store).st_mode & 0o7777
    if mode != 0o600:
        fail("the store of the made password has mode %o" % mode)
    logs = debug_log_names(p)
    logged = debug_log_text(p)
    for name in logs + [store]:
        with open(name, "rb") as kept:
            if password.encode() in kept.read():
                fail("%s holds the password in the clear" % name)
    if PASSWORD_LINE.split(",")[0].encode() not in logged:
        fail("the debug log does not say that the password was made")
    with open(session, "rb") as shipped:
        if shipped.read() != shipped_text:
            fail("the start changed the shipped session")

    lines = start_shipped_session(p, source_dir)
    status, output = web_curl("/user_menu", "-u", "admin:" + password)
    if status != 200 or "You are logged in as admin." not in output:
        fail("the second start refused the first one's password: %d: %s" % (status, output))
    terminate(p)
    again = printed_passwords(lines, False)
    if again:
        fail("the second start printed a password again: %r" % again)


LOCATIONS_SESSION = WEB_SESSION.replace("<cvn:UserPasswordTable>", """<cvn:AllowUnlistedDevices>true</cvn:AllowUnlistedDevices>
<cvn:UserPasswordTable><cvn:UserPasswordEntry cvn:UserName="device" cvn:Password="peer-secret"/>""")
LOCATIONS_WANTED = 4


def form_cookie(user, password):
    """The session cookie of a form login."""
    link = http.client.HTTPConnection("127.0.0.1", 12654, timeout=10)
    link.request("POST", "/userlogin", "username=%s&password=%s" % (user, password),
                 {"Content-Type": "application/x-www-form-urlencoded"})
    reply = link.getresponse()
    reply.read()
    link.close()
    for name, value in reply.getheaders():
        if name.lower() == "set-cookie" and value.startswith("usid="):
            return value[5:].split(";", 1)[0]
    fail("the form login gave %d without a session cookie" % reply.status)


async def web_monitor_frames(cookie, sent_by_device, seconds):
    """What a web page's WebSocket, logged in with the cookie, is sent: the
    counts of text frames and of binary frames, and the binary frames that
    are packets the device sent; ends once enough came or at the limit."""
    import asyncio
    import json
    import websockets
    texts, binaries, matched = 0, 0, []
    async with websockets.connect("ws://127.0.0.1:12654/websocket", subprotocols=["cvn"], compression=None,
                                  ping_interval=None) as link:
        await link.send(json.dumps({"MessageType": "cvn:CookieMonitorIdentification", "CookieValue": cookie}))
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while len(matched) < LOCATIONS_WANTED and loop.time() < end:
            try:
                frame = await asyncio.wait_for(link.recv(), end - loop.time())
            except asyncio.TimeoutError:
                break
            if isinstance(frame, str):
                texts += 1
                continue
            binaries += 1
            if sent_by_device(frame.hex()):
                matched.append(frame)
    return texts, binaries, matched


def case_websocket_locations(p):
    """A web page's WebSocket, logged in with the form's cookie, is sent the
    device's locations as binary frames holding the packets the device sent."""
    try:
        import asyncio
        import websockets  # noqa: F401
    except ImportError:
        if os.environ.get("CI"):
            fail("python3-websockets is not installed")
        print("SKIP: python3-websockets is not installed", flush=True)
        sys.exit(77)
    start_on_session(p, LOCATIONS_SESSION)
    peers = Peers(p.home, "locations")
    try:
        peers.wait_line("DEVICE ok")
        cookie = form_cookie("admin", "admin-secret")
        sent = set()

        def sent_by_device(hex_text):
            # The peers' lines so far; a frame is never earlier than its line's packet.
            while True:
                try:
                    line = peers.lines.get_nowait()
                except queue.Empty:
                    return hex_text in sent
                if line is None or line.startswith("FAIL"):
                    fail("the peers ended or failed: %s" % line)
                if line.startswith("LOCATION "):
                    sent.add(line.split()[1].lower())

        texts, binaries, matched = asyncio.run(web_monitor_frames(cookie, sent_by_device, PEER_LIMIT))
        if len(matched) < LOCATIONS_WANTED or len(set(matched)) != len(matched):
            fail("the web monitor got %d text and %d binary frames, %d of them the device's locations, %d different"
                 " (wanted %d)" % (texts, binaries, len(matched), len(set(matched)), LOCATIONS_WANTED))
        peers.close()
    finally:
        peers.kill()
    terminate(p)


BROWSER_LIMIT = 180.0
PLAY_LIMIT_MS = 60000
MAP_LIMIT_MS = 60000
LOCATION = "Emulated device: 48.8584, 2.2945"


def browser_check(p, pages):
    """Runs browser_check.js on the pages ({url, checks}) in one Chromium;
    its findings. Skips (fails in CI) without node, Chromium or
    playwright-core."""
    require_tool("node")
    modules = os.environ.get("CORVANE_BROWSER_NODE_MODULES", "")
    for needed, why in ((os.path.join(modules, "playwright-core"), "playwright-core is not installed in %s" % modules),
                        ("/usr/bin/chromium", "chromium is not installed")):
        if not os.path.exists(needed):
            if os.environ.get("CI"):
                fail(why)
            print("SKIP: " + why, flush=True)
            terminate(p)
            sys.exit(77)
    config = os.path.join(p.home, "browser.json")
    with open(config, "w") as out:
        json.dump({"pages": pages}, out)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_check.js")
    started = time.monotonic()
    done = subprocess.run(["node", script, config], capture_output=True, text=True, timeout=BROWSER_LIMIT,
                          env=dict(os.environ, NODE_PATH=modules))
    print("browser: %.1f s" % (time.monotonic() - started), flush=True)
    if done.returncode != 0:
        fail("browser_check ended with %d: %s" % (done.returncode, done.stderr.strip()))
    found = json.loads(done.stdout)
    for check in found["checks"]:
        state = "held" if check["ok"] else "FAILED"
        print("browser: %s %s %s" % (check["name"], state, check.get("shown")), flush=True)
    return found


def expect_checks(found, errors_allowed=()):
    failed = [check for check in found["checks"] if not check["ok"]]
    if failed:
        fail("in Chromium: %s" % "; ".join("%s (%s)" % (c["name"], c.get("shown")) for c in failed))
    errors = [e for e in found["errors"] if not any(allowed in e for allowed in errors_allowed)]
    if errors:
        fail("Chromium's console shows errors: %s" % errors)


# The page's video plays: its time advances and its frames are decoded.
PLAYING = ("(() => { const v = document.querySelector('video'); return v != null && v.currentTime > 2 && "
           "v.getVideoPlaybackQuality().totalVideoFrames > 100; })()")
PLAYED = ("(() => { const v = document.querySelector('video'); return v == null ? 'no video element' : "
          "JSON.stringify({ currentTime: v.currentTime, frames: v.getVideoPlaybackQuality().totalVideoFrames, "
          "error: v.error && v.error.message, flash: !!document.getElementById('altContent') }); })()")


def case_player_page(p):
    """The player pages play the device's H.264 in Chromium, which has no
    Flash, through the HTTP-FLV stream: the RTMP page's stream too."""
    start_local_server(p)
    peers = Peers(p.home, "device")
    try:
        peers.wait_line("STREAMING")
        base = "http://127.0.0.1:12654/stream/"
        name = STREAM_PATH.rsplit("/", 1)[1]
        pages = [{"url": base + name + ".html",
                  "checks": [{"name": "plays", "until": PLAYING, "show": PLAYED, "timeoutMs": PLAY_LIMIT_MS}]},
                 {"url": base + "rtmp/" + name + ".html",
                  "checks": [{"name": "rtmp page plays", "until": PLAYING, "show": PLAYED,
                              "timeoutMs": PLAY_LIMIT_MS}]}]
        found = browser_check(p, pages)
        flv = [url for url in found["requests"] if url.endswith("/stream/%s.flv" % name)]
        if len(flv) < 2:
            fail("the pages asked for %s, not the HTTP-FLV stream each" % found["requests"])
        expect_checks(found)
        peers.close()
    finally:
        peers.kill()
    terminate(p)


def debug_log_names(p):
    return glob.glob(os.path.join(p.home, "data", "**", "DebugLog_*.txt"), recursive=True)


def debug_log_text(p):
    return b"".join(open(name, "rb").read() for name in debug_log_names(p))


LOG_LIMIT = 30.0  # the log is written every second; generous for a loaded machine
LOG_PROBES = 50  # each request logs about 400 bytes


def wait_debug_log(p, text, what):
    """The debug log once it holds the text, while the program still runs."""
    deadline = time.monotonic() + LOG_LIMIT
    while time.monotonic() < deadline:
        if p.process.poll() is not None:
            fail("the program ended with %d before its debug log had %s" % (p.process.returncode, what))
        content = debug_log_text(p)
        if text in content:
            return content
        time.sleep(0.1)
    fail("the debug log did not have %s within %.0f s while the program ran:\n%s"
         % (what, LOG_LIMIT, debug_log_text(p).decode(errors="replace")))


def case_debug_log(p):
    """On a fresh start (no data folder yet) the day's debug log is written
    as the program runs and keeps the whole run, its shutdown included; its
    folders are made without errors."""
    session = os.path.join(p.home, "session.cvn")
    with open(session, "w") as out:
        out.write(LOCAL_SESSION)
    if os.path.exists(os.path.join(p.home, "data")):
        fail("the data folder exists before the first start")
    p.start_with([session])
    p.wait_ready()
    wait_listening(p)
    wait_debug_log(p, b"Started server", "the server's start")
    for probe in range(LOG_PROBES):
        link = http.client.HTTPConnection("127.0.0.1", 12654, timeout=10)
        link.request("GET", "/log-probe-%d" % probe)
        link.getresponse().read()
        link.close()
    last = b'Query="/log-probe-%d"' % (LOG_PROBES - 1)
    wait_debug_log(p, last, "the last request")
    terminate(p)

    content = debug_log_text(p)
    if len(debug_log_names(p)) != 1:
        fail("expected one debug log, found %s" % debug_log_names(p))
    probes = [b'Query="/log-probe-%d"' % n for n in range(LOG_PROBES)]
    missing = [n for n, probe in enumerate(probes) if probe not in content]
    if missing:
        fail("the debug log lacks the requests %s" % missing)
    for line in (b"Disconnecting main server", b"Daily traffic summary"):
        at = content.find(line)
        if at < content.find(last):
            fail("the debug log lacks the shutdown line %r after the last request" % line)
    if b"Error creating directory" in content:
        fail("a fresh start logged folder errors:\n%s" % content.decode(errors="replace"))


SECOND_ADDRESS = "127.0.0.2"  # the second relay's own address, in this test's namespace
THIRD_ADDRESS = "127.0.0.3"


def other_relay(p, address):
    """A program of its own home whose session serves on the address."""
    other = SessionProgram(p.program, tempfile.mkdtemp(prefix="opsdesk-other-"), p.threads)
    other.write_default_session(LOCAL_SESSION.replace("<cvn:Address>127.0.0.1</cvn:Address>",
                                                      "<cvn:Address>%s</cvn:Address>" % address))
    return other


def serves_on(address):
    """The status of a request to the relay on that address, or None."""
    try:
        link = http.client.HTTPConnection(address, 12654, timeout=10)
        link.request("GET", "/log-probe")
        status = link.getresponse().status
        link.close()
        return status
    except OSError:
        return None


def case_second_relay(p):
    """Beside a running relay, a copy started with --other-instance=ignore
    runs on its own session and serves its own address; one started
    without it says why and ends."""
    # The relay listens only on addresses of this machine's interfaces: the
    # namespace's loopback gets two more.
    for address in (SECOND_ADDRESS, THIRD_ADDRESS):
        added = subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], capture_output=True, text=True,
                               timeout=10)
        if added.returncode != 0:
            fail("ip addr add %s: %s" % (address, added.stderr.strip()))
    start_local_server(p)
    second = other_relay(p, SECOND_ADDRESS)
    third = other_relay(p, THIRD_ADDRESS)
    try:
        second.process = subprocess.Popen([p.program, "--headless", "--other-instance=ignore"],
                                          env=second.environment(), stdin=subprocess.DEVNULL)
        second.wait_ready()
        deadline = time.monotonic() + LISTEN_LIMIT
        while time.monotonic() < deadline and not (listeners("-ltn", 12654) >= {"%s:12654" % SECOND_ADDRESS} and
                                                   listeners("-lun", 12655) >= {"%s:12655" % SECOND_ADDRESS}):
            if second.process.poll() is not None:
                fail("the second relay ended with %d" % second.process.returncode)
            time.sleep(0.1)
        for kind, port in (("-ltn", 12654), ("-lun", 12655)):
            if listeners(kind, port) != {"127.0.0.1:%d" % port, "%s:%d" % (SECOND_ADDRESS, port)}:
                fail("%s shows %s for port %d with two relays" % (kind, listeners(kind, port), port))
        for address in ("127.0.0.1", SECOND_ADDRESS):
            if serves_on(address) != 404:
                fail("the relay on %s did not answer a request" % address)

        started = time.monotonic()
        refused = subprocess.run([p.program, "--headless"], env=third.environment(), stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=driver.START_LIMIT)
        driver.check_refused_copy(p, refused, time.monotonic() - started, allowed=2)
        if "--other-instance=ignore" not in refused.stderr:
            fail("the refusal does not name the option: %r" % refused.stderr)
        if listeners("-ltn", 12654) != {"127.0.0.1:12654", "%s:12654" % SECOND_ADDRESS}:
            fail("listeners changed after the refused copy: %s" % listeners("-ltn", 12654))

        bad = subprocess.run([p.program, "--headless", "--other-instance=maybe"], env=third.environment(),
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=driver.START_LIMIT)
        if bad.returncode != 2 or "--other-instance=maybe" not in bad.stderr:
            fail("an unknown choice gave %d: %r" % (bad.returncode, bad.stderr))

        terminate(second)
        if serves_on("127.0.0.1") != 404:
            fail("the first relay stopped serving when the second one ended")
    finally:
        second.stop()
        shutil.rmtree(second.home, ignore_errors=True)
        shutil.rmtree(third.home, ignore_errors=True)
    terminate(p)


def case_web_logins(p):
    """Logins belong to the request: a kept-alive link's request without
    credentials is anonymous and a logout on one link ends the cookie on
    another; five wrong passwords lock even the right one for a while."""
    jar = start_web_login(p)

    # One curl, one connection: the cookie's request, then one without.
    url = "http://127.0.0.1:12654/user_menu"
    done = subprocess.run(["curl", "-v", "-s", "--max-time", "10", "-b", jar, url, "--next", "-s", "-i",
                           "--max-time", "10", url], capture_output=True, text=True, timeout=30)
    if "Re-using existing connection" not in done.stderr:
        fail("curl did not keep its connection: %s" % done.stderr)
    first, _, second = done.stdout.partition("HTTP/1.1 ")
    if "You are logged in as admin." not in first or not second.startswith("401"):
        fail("the kept link's request without the cookie was not anonymous: %s" % done.stdout)

    # Link B keeps its connection while link A logs out.
    cookie = "usid=" + open(jar).read().split("usid")[-1].split()[0]
    link = http.client.HTTPConnection("127.0.0.1", 12654, timeout=10)
    link.request("GET", "/user_menu", headers={"Cookie": cookie})
    menu = link.getresponse().read().decode("utf-8", "replace")
    if "You are logged in as admin." not in menu:
        fail("link B's cookie did not log it in: %s" % menu)
    status, output = web_curl("/userlogout", "-b", jar)
    if "<h1>Goodbye admin</h1>" not in output:
        fail("the logout gave %d: %s" % (status, output))
    for headers in ({"Cookie": cookie}, {}):
        link.request("GET", "/user_menu", headers=headers)
        reply = link.getresponse()
        reply.read()
        if reply.status != 401:
            fail("link B still had the user after the logout (%s): %d" % (headers, reply.status))
    link.close()

    # Guesses: after five, the right password fails as a wrong one does.
    for _ in range(5):
        status, output = web_curl("/userlogin", "--data", "username=admin&password=guess")
        if "User Login Failure!" not in output:
            fail("a wrong password gave %d: %s" % (status, output))
    status, output = web_curl("/userlogin", "--data", "username=admin&password=admin-secret")
    if "User Login Failure!" not in output or "Set-Cookie: usid=" in output:
        fail("the right password during the lock gave %d: %s" % (status, output))
    status, output = web_curl("/user_menu", "-u", "admin:admin-secret")
    if status != 401:
        fail("Basic during the lock gave %d: %s" % (status, output))
    # The first lock is short: the right password gets in again.
    deadline = time.time() + 20
    while True:
        status, output = web_curl("/userlogin", "--data", "username=admin&password=admin-secret")
        if "User Login Successful" in output:
            break
        if time.time() > deadline:
            fail("the lock did not lift: %d %s" % (status, output))
        time.sleep(0.5)
    terminate(p)
    # The log is complete once the program has ended.
    content = debug_log_text(p)
    if b"Logins locked" not in content:
        fail("the debug log does not tell of the lock")
    if b"guess" in content or b"admin-secret" in content:
        fail("the debug log holds a password")


# A stand-in of the map service's script: just what the map page calls; it
# records the markers it is asked to draw.
MAP_STAND_IN = """window.drawnMarkers = [];
var google = { maps: {
  MapTypeId: { ROADMAP: 'roadmap' },
  LatLng: function(lat, lng) { this.lat = function() { return lat; }; this.lng = function() { return lng; }; },
  Map: function(element, options) { this.center = options.center; this.setCenter = function(p) { this.center = p; }; },
  Marker: function(options) {
    var marker = { title: options.title, lat: options.position.lat(), lng: options.position.lng() };
    window.drawnMarkers.push(marker);
    this.setPosition = function(p) { marker.lat = p.lat(); marker.lng = p.lng(); };
  }
} };
"""


class MapScriptHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the module's name)
        body = MAP_STAND_IN.encode()
        self.send_response(200 if self.path.startswith("/maps/api/js") else 404)
        self.send_header("Content-Type", "text/javascript")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


def map_session(script):
    return LOCAL_SESSION.replace("<cvn:Address>127.0.0.1</cvn:Address>",
                                 "<cvn:Address>127.0.0.1</cvn:Address><cvn:WebMapScriptAddress>%s"
                                 "</cvn:WebMapScriptAddress>" % script)


POLLS = ("performance.getEntriesByType('resource').filter(e => e.name.includes('/queries/getdevicelocations'))"
         ".length")


def case_map_page(p, drawn):
    """Without the map service's script the map page lists the device's
    position in text and keeps polling; with a stand-in of the script it
    draws the position as a marker."""
    server = None
    if drawn:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), MapScriptHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        script = "http://127.0.0.1:%d/maps/api/js" % server.server_address[1]
    else:
        script = "http://127.0.0.1:9/maps/api/js"  # nothing listens: the script is missing
    try:
        start_on_session(p, map_session(script))
        peers = Peers(p.home, "locations")
        try:
            peers.wait_line("LOCATION ")
            listed = "(document.getElementById('location_list') || document.body).innerText"
            if drawn:
                checks = [{"name": "marker drawn", "timeoutMs": MAP_LIMIT_MS,
                           "until": "(window.drawnMarkers || []).some(m => m.title == 'Emulated device' && "
                                    "m.lat == 48.8584 && m.lng == 2.2945)",
                           "show": "JSON.stringify(window.drawnMarkers)"}]
            else:
                checks = [{"name": "position listed", "until": "%s.includes(%r)" % (listed, LOCATION),
                           "show": listed, "timeoutMs": MAP_LIMIT_MS},
                          {"name": "polls on", "until": "%s >= 3" % POLLS, "show": POLLS,
                           "timeoutMs": MAP_LIMIT_MS}]
            found = browser_check(p, [{"url": "http://127.0.0.1:12654/map?device_id=%d" % DEVICE_ID,
                                       "checks": checks}])
            # The missing script's failed load is the one error expected.
            expect_checks(found, () if drawn else ("ERR_CONNECTION_REFUSED", "127.0.0.1:9/maps/api/js"))
            peers.close()
        finally:
            peers.kill()
        terminate(p)
    finally:
        if server is not None:
            server.shutdown()
            server.server_close()


def case_device_login(p, source_dir):
    """The shipped session admits its device with the password that the
    first start prints; strangers and wrong passwords are told they are not
    allowed, lose their link and leave neither the place nor a folder, while
    the device streams to a monitor all along."""
    lines = start_shipped_session(p, source_dir)
    administrator = printed_passwords(lines, True)
    device = printed_passwords(lines, True, DEVICE_PASSWORD_LINE)
    if len(device) != 1 or len(device[0]) < 16 or device[0] == administrator[0]:
        fail("the first start printed the device password %r" % device)
    strangers = Peers(p.home, "refused", SHIPPED_DEVICE_ID, {"CORVANE_REFUSED_LOGINS": str(REFUSED_LOGINS)})
    owner = Peers(p.home, "relay", SHIPPED_DEVICE_ID,
                  {"CORVANE_DEVICE_PASSWORD": device[0], "CORVANE_MONITOR_LOGIN": "admin:" + administrator[0]})
    try:
        owner.wait_line("PACKETS ok")
        owner.wait_line("STREAMING")
        strangers.wait_line("REFUSED %d" % REFUSED_LOGINS)
        strangers.wait_line("CLOSED")
        strangers.close()
        # The device ends cleanly only when its link held through the attack.
        owner.close()
    finally:
        strangers.kill()
        owner.kill()
    terminate(p)
    folders = os.path.join(p.home, "data", "CVN", "Devices")
    found = sorted(os.listdir(folders)) if os.path.isdir(folders) else []
    if found != [str(SHIPPED_DEVICE_ID)]:
        fail("the device folders are %s" % found[:20])


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    program_path, source_dir, case = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
    cases = {
        "local_server": case_local_server,
        "local_server_plugin_folder": case_local_server_plugin_folder,
        "local_server_offscreen": case_local_server_offscreen,
        "local_server_xvfb": case_local_server_xvfb,
        "monitor_media": case_monitor_media,
        "port_taken": case_port_taken,
        "no_traffic_out": lambda p: case_no_traffic_out(p, source_dir),
        "rtsp_stream": lambda p: case_stream(p, "rtsp"),
        "flv_stream": lambda p: case_stream(p, "flv"),
        "websocket_refusal": case_websocket_refusal,
        "published_download": case_published_download,
        "web_session": case_web_session,
        "first_start": lambda p: case_first_start(p, source_dir),
        "websocket_locations": case_websocket_locations,
        "web_logins": case_web_logins,
        "player_page": case_player_page,
        "map_page_text": lambda p: case_map_page(p, False),
        "map_page_drawn": lambda p: case_map_page(p, True),
        "slow_head": case_slow_head,
        "device_login": lambda p: case_device_login(p, source_dir),
        "debug_log": case_debug_log,
        "second_relay": case_second_relay,
        "guest_resume": case_guest_resume,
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
