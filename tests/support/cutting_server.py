#!/usr/bin/env python3
"""cutting_server.py PORT UPSTREAM_PORT [CUT ...]: a loopback relay in front of a web server that
breaks off responses. Request N has its response's body cut after CUT number N bytes (the
connection then closed); requests beyond the cuts given are relayed whole. A connection that sends
no request (a probe whether the port listens) counts for nothing. Each connection is
served on a thread of its own; every byte relayed to the client is counted, and the count written
to the file relayed.txt in the current folder after each connection."""
import socket, sys, threading

port, upstream_port = int(sys.argv[1]), int(sys.argv[2])
cuts = [int(c) for c in sys.argv[3:]]
lock = threading.Lock()
relayed = 0
requests = 0


def serve(client):
    global relayed, requests
    upstream = socket.create_connection(("127.0.0.1", upstream_port))
    request = b""
    while b"\r\n\r\n" not in request:
        data = client.recv(65536)
        if not data:
            return
        request += data
    with lock:
        cut = cuts[requests] if requests < len(cuts) else None
        requests += 1
    # One response a connection: the upstream closes after it, and the count is written then.
    upstream.sendall(request.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1))
    head, body_sent = b"", 0
    while True:
        data = upstream.recv(65536)
        if not data:
            break
        if b"\r\n\r\n" not in head:
            head += data
            if b"\r\n\r\n" not in head:
                continue
            split = head.index(b"\r\n\r\n") + 4
            data, head = head[split:], head[:split]
            client.sendall(head)
            with lock:
                relayed += len(head)
        if cut is not None:
            data = data[: max(0, cut - body_sent)]
        client.sendall(data)
        body_sent += len(data)
        with lock:
            relayed += len(data)
        if cut is not None and body_sent >= cut:
            break
    upstream.close()
    client.close()
    with lock:
        with open("relayed.txt", "w") as f:
            f.write(str(relayed))


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
