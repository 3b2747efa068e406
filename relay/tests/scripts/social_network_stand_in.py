#!/usr/bin/python3
# Stands in for the social-network broadcast service on 127.0.0.1:80: each
# request's line and Host header go to the record file, the reply is 200
# with the body file's bytes as text/xml, and "closed" is recorded when the
# client closes the link.
import socket
import sys

record_path, body_path = sys.argv[1], sys.argv[2]


def record(text):
    with open(record_path, "a") as record_file:
        record_file.write(text + "\n")


server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 80))
server.listen(4)
while True:
    link, _ = server.accept()
    link.settimeout(30)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = link.recv(4096)
            if not chunk:
                break
            data += chunk
        if b"\r\n\r\n" not in data:
            # A probe of whether the port listens.
            link.close()
            continue
        head = data.split(b"\r\n\r\n")[0].decode("utf-8", "replace").split("\r\n")
        host = [line for line in head[1:] if line.lower().startswith("host:")]
        record(head[0])
        record(host[0] if host else "no host")
        with open(body_path, "rb") as body_file:
            body = body_file.read()
        link.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        while link.recv(4096):
            pass
        record("closed")
    except OSError:
        record("timed out")
    link.close()
