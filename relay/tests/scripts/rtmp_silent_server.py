"""An RTMP server that completes the simple handshake and answers the
client's connect, then never answers createStream. It writes "closed" to
the output file once the client closed the connection.

usage: rtmp_silent_server.py PORT OUTPUT
"""
import socket
import struct
import sys

port, output = int(sys.argv[1]), sys.argv[2]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(1)
print("listening", flush=True)
client, _ = server.accept()
client.settimeout(60)


def read_exactly(n):
    data = b""
    while len(data) < n:
        chunk = client.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def amf_string(text):
    return b"\x02" + struct.pack(">H", len(text)) + text.encode()


def amf_number(value):
    return b"\x00" + struct.pack(">d", value)


result = "not closed"
try:
    c0c1 = read_exactly(1537)
    client.sendall(b"\x03" + bytes(1536) + c0c1[1:])
    read_exactly(1536)
    # The connect command: a format-0 header on chunk stream 3, then its body.
    header = read_exactly(12)
    length = int.from_bytes(header[4:7], "big")
    read_exactly(length + (length - 1) // 128)
    body = amf_string("_result") + amf_number(1) + b"\x05" + b"\x05"
    client.sendall(b"\x03" + bytes(3) + len(body).to_bytes(3, "big") + b"\x14" + bytes(4) + body)
    while client.recv(65536):
        pass
    result = "closed"
except (EOFError, ConnectionResetError):
    result = "closed"
except socket.timeout:
    result = "timed out"
with open(output, "w") as f:
    f.write(result)
