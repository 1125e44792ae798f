#!/usr/bin/env python3
"""A web server over a folder that sends each file in pieces with a pause after each, so that a
download takes a while and its progress can be watched.

    slow_server.py PORT DIRECTORY [BYTES_PER_PIECE [SECONDS_BETWEEN]]
"""
import functools
import http.server
import sys
import time

PIECE = int(sys.argv[3]) if len(sys.argv) > 3 else 65536
PAUSE = float(sys.argv[4]) if len(sys.argv) > 4 else 0.1


class SlowHandler(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, outputfile):
        while True:
            piece = source.read(PIECE)
            if not piece:
                return
            outputfile.write(piece)
            outputfile.flush()
            time.sleep(PAUSE)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    handler = functools.partial(SlowHandler, directory=sys.argv[2])
    http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
