#!/usr/bin/env python3
"""A SOCKS5 proxy (RFC 1928) for the end-to-end tests: CONNECT only, with no authentication or,
given USER and PASSWORD, user/password only (RFC 1929). It relays each tunnel and writes one line
per request to LOG: the target as the client named it and the user it gave.

    socks_server.py PORT LOG [USER PASSWORD]
"""
import socket
import socketserver
import struct
import sys
import threading

PORT, LOG = int(sys.argv[1]), sys.argv[2]
USER = sys.argv[3].encode() if len(sys.argv) > 4 else None
PASSWORD = sys.argv[4].encode() if len(sys.argv) > 4 else None
log_lock = threading.Lock()


def exactly(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return data


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        version, count = exactly(client, 2)
        methods = exactly(client, count)
        wanted = 2 if USER is not None else 0
        if version != 5 or wanted not in methods:
            client.sendall(b"\x05\xff")
            return
        client.sendall(bytes([5, wanted]))
        user = b""
        if USER is not None:
            exactly(client, 1)
            user = exactly(client, exactly(client, 1)[0])
            password = exactly(client, exactly(client, 1)[0])
            ok = user == USER and password == PASSWORD
            client.sendall(b"\x01\x00" if ok else b"\x01\x01")
            if not ok:
                return
        _, command, _, kind = exactly(client, 4)
        if kind == 1:
            host = socket.inet_ntop(socket.AF_INET, exactly(client, 4))
        elif kind == 4:
            host = socket.inet_ntop(socket.AF_INET6, exactly(client, 16))
        else:
            host = exactly(client, exactly(client, 1)[0]).decode()
        port = struct.unpack(">H", exactly(client, 2))[0]
        with log_lock, open(LOG, "a") as log:
            log.write("CONNECT %s:%d user=%s\n" % (host, port, user.decode()))
        if command != 1:
            client.sendall(b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        try:
            upstream = socket.create_connection((host, port), 10)
        except OSError:
            client.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        client.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", PORT))
        other = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        other.start()
        pump(client, upstream)
        other.join()
        upstream.close()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    Server(("127.0.0.1", PORT), Handler).serve_forever()
