# An RTSP player over TCP that reads slowly and sends GET_PARAMETER every
# half second: every '$' frame and every reply must arrive whole, in order.
# Prints "frames=N replies=M" and exits 0, or names the first broken item
# and exits 1.
import socket
import sys
import time

url, seconds = sys.argv[1], float(sys.argv[2])
host, port = url.split("/")[2].split(":")
sock = socket.create_connection((host, int(port)))
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
buffer = b""
cseq = 0


def fill(size, deadline):
    global buffer
    while len(buffer) < size:
        if time.time() > deadline:
            raise TimeoutError("no data")
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("closed")
        buffer += chunk


def read_item(deadline):
    """One '$' frame or one reply, as ("frame", channel, data) or ("reply", head, body)."""
    global buffer
    fill(1, deadline)
    if buffer[0:1] == b"$":
        fill(4, deadline)
        length = int.from_bytes(buffer[2:4], "big")
        fill(4 + length, deadline)
        item = ("frame", buffer[1], buffer[4:4 + length])
        buffer = buffer[4 + length:]
        return item
    if not buffer.startswith(b"RTSP/1.0 "[: len(buffer)]) or (len(buffer) >= 9 and not buffer.startswith(b"RTSP/1.0 ")):
        raise ValueError("neither a frame nor a reply: %r" % buffer[:16])
    while b"\r\n\r\n" not in buffer:
        fill(len(buffer) + 1, deadline)
    end = buffer.index(b"\r\n\r\n")
    head = buffer[:end].decode("latin-1")
    buffer = buffer[end + 4:]
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(": ")
        if name.lower() == "content-length":
            length = int(value)
    fill(length, deadline)
    body = buffer[:length]
    buffer = buffer[length:]
    return ("reply", head, body)


def request(method, target, headers=""):
    global cseq
    cseq += 1
    sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, cseq, headers)).encode())
    return cseq


def expect_reply(number, deadline):
    while True:
        item = read_item(deadline)
        if item[0] == "reply":
            if "\r\nCSeq: %d" % number not in item[1] or not item[1].startswith("RTSP/1.0 200 OK"):
                raise ValueError("unexpected reply: " + item[1])
            return item


deadline = time.time() + 20
expect_reply(request("DESCRIBE", url), deadline)
expect_reply(request("SETUP", url + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"), deadline)
expect_reply(request("SETUP", url + "/trackID=2", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), deadline)
session = "Session: 1\r\n"
expect_reply(request("PLAY", url, session), deadline)

frames = replies = 0
waiting = {}
next_keep_alive = time.time()
end = time.time() + seconds
while time.time() < end or waiting:
    now = time.time()
    if now >= next_keep_alive and now < end:
        waiting[request("GET_PARAMETER", url, session)] = now
        next_keep_alive = now + 0.5
    time.sleep(0.02)  # slower than the stream
    item = read_item(time.time() + 10)
    if item[0] == "frame":
        channel, data = item[1], item[2]
        # Each track's RTCP sender reports come on the channel after its RTP.
        if channel not in (0, 1, 2, 3) or len(data) < 12 or data[0] != 0x80 or (channel % 2 == 1 and data[1] != 200):
            print("broken frame on channel %d: %r" % (channel, data[:16]))
            sys.exit(1)
        if channel % 2 == 0:
            frames += 1
    else:
        head = item[1]
        numbers = [int(line[6:]) for line in head.split("\r\n") if line.startswith("CSeq: ")]
        if not head.startswith("RTSP/1.0 200 OK") or not numbers or numbers[0] not in waiting:
            print("broken reply: %r" % head)
            sys.exit(1)
        del waiting[numbers[0]]
        replies += 1
print("frames=%d replies=%d" % (frames, replies))
