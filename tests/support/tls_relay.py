#!/usr/bin/env python3
"""tls_relay.py PORT UPSTREAM_PORT CERTIFICATE KEY [OPTIONS]: a loopback relay that ends TLS (the
certificate, with the authorities below the root after it, and key as PEM files) and passes the
plaintext on to a plain server and back, so that the server sees exactly what the client sent
inside TLS. Each connection on a thread of its own; TLS 1.2 or newer, ALPN http/1.1, and a
close_notify when the server closes. OPTIONS, comma-separated: "bare", a bare TCP end instead, as
an attacker on the path cuts a connection; "weak", no security level (a weak key loads);
"tls1.1" TLS 1.0 and 1.1 only; "tls1.3" TLS 1.3 only."""
import socket, ssl, sys, threading

port, upstream_port, certificate, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
options = sys.argv[5].split(",") if len(sys.argv) > 5 else []
bare = "bare" in options
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
if "weak" in options or "tls1.1" in options:
    context.set_ciphers("DEFAULT@SECLEVEL=0")
if "tls1.1" in options:
    context.minimum_version = ssl.TLSVersion.TLSv1
    context.maximum_version = ssl.TLSVersion.TLSv1_1
if "tls1.3" in options:
    context.minimum_version = ssl.TLSVersion.TLSv1_3
context.set_alpn_protocols(["http/1.1"])
context.load_cert_chain(certificate, key)


def pump(source, target, on_end):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    on_end()


def serve(raw):
    try:
        client = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    upstream = socket.create_connection(("127.0.0.1", upstream_port))

    def upstream_ended():
        if bare:  # the TCP connection ends under the session (shutdown drops it): no close_notify
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            client.close()
            return
        try:
            client.unwrap()  # close_notify
        except (ssl.SSLError, OSError):
            pass
        client.close()

    threading.Thread(target=pump, args=(client, upstream, lambda: upstream.shutdown(socket.SHUT_WR)),
                     daemon=True).start()
    pump(upstream, client, upstream_ended)


listener = socket.create_server(("127.0.0.1", port))
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
