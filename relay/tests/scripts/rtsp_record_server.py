"""An RTSP server that takes one recording client: it answers ANNOUNCE with
a session id, SETUP and RECORD, but refuses what the command line names:
the SETUP of track 1 or 2 with 461, or ANNOUNCE or RECORD with 403. It
writes every request it received to the output file when the client closes.

usage: rtsp_record_server.py PORT REFUSED OUTPUT
"""
import socket
import sys

SESSION = "5A3C9E01"

port, refused, output = int(sys.argv[1]), sys.argv[2], sys.argv[3]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(1)
print("listening", flush=True)
client, _ = server.accept()
client.settimeout(30)
data = b""
requests = []


def reply(code, reason, cseq, extra=""):
    client.sendall(("RTSP/1.0 %d %s\r\nCSeq: %s\r\n%s\r\n" % (code, reason, cseq, extra)).encode())


try:
    while True:
        chunk = client.recv(65536)
        if not chunk:
            break
        data += chunk
        while True:
            # Interleaved media frames are skipped whole.
            if data[:1] == b"$":
                if len(data) < 4:
                    break
                size = 4 + int.from_bytes(data[2:4], "big")
                if len(data) < size:
                    break
                data = data[size:]
                continue
            end = data.find(b"\r\n\r\n")
            if end < 0:
                break
            head = data[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(data) < end + 4 + length:
                break
            data = data[end + 4 + length:]
            requests.append(head)
            headers = {}
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            cseq = headers.get("cseq", "0")
            method = head.split(" ", 1)[0]
            if method == refused:
                reply(403, "Forbidden", cseq)
            elif method == "ANNOUNCE":
                reply(200, "OK", cseq, "Session: %s;timeout=60\r\n" % SESSION)
            elif method == "SETUP":
                if head.split(" ", 2)[1].endswith("trackID=" + refused):
                    reply(461, "Unsupported Transport", cseq)
                else:
                    reply(200, "OK", cseq, "Session: %s\r\nTransport: %s\r\n" % (SESSION, headers.get("transport", "")))
            elif method == "RECORD":
                reply(200, "OK", cseq, "Session: %s\r\n" % SESSION)
            else:
                reply(405, "Method Not Allowed", cseq)
except OSError:
    pass
with open(output, "w") as f:
    f.write("\n=====\n".join(requests))
