#!/usr/bin/env python3
"""Serves the demo page and the client from the development origin, http://localhost:3000.

Usage: python3 web/demo/serve.py, then open http://localhost:3000/demo/ with the service
started with -dev. The server binds 127.0.0.1:3000 only: nothing outside this computer can
reach it. The page must be opened as http://localhost:3000 exactly: the service compares the
page's origin as text, so http://127.0.0.1:3000 or http://0.0.0.0:3000 are other origins and
are refused.
"""

import functools
import http.server
import os
import sys

WEB = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the client and the demo
ADDRESS = ("127.0.0.1", 3000)


class Handler(http.server.SimpleHTTPRequestHandler):
    # Module scripts need a JavaScript type, whatever the machine's MIME table says.
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".js": "text/javascript", ".mjs": "text/javascript"}

    def do_GET(self):
        if self.path in ("/", "/index.html"):
            self.send_response(302)
            self.send_header("Location", "/demo/")
            self.end_headers()
            return
        super().do_GET()

    def end_headers(self):
        # Edits to the page or the client show on the next reload.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def main():
    try:
        server = http.server.ThreadingHTTPServer(ADDRESS, functools.partial(Handler, directory=WEB))
    except OSError as e:
        sys.exit(f"serve.py: cannot listen on {ADDRESS[0]}:{ADDRESS[1]}: {e.strerror}")
    print("Serving the demo at http://localhost:3000/demo/ (Ctrl-C stops it). "
          "Start the service with -dev.", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
