#!/usr/bin/env python3
# Uploads standard input to a claimed base-backup job in parts, as the
# agent's multipart road does: init, one PUT per part with its length,
# then the completion with every part's ETag. Prints the bytes sent.
# The next part is read while one is sent, as the agent's parts come from
# a finished file: the producer never waits for the console's answer.
#
#   put_parts.py HEADERS_FILE JOB_URL PART_BYTES
#
# HEADERS_FILE holds curl -K lines (header = "Name: value"); JOB_URL is
# .../api/v1/agent/pitr/basebackups/JOB.
import http.client
import json
import queue
import sys
import threading
import urllib.parse


def headers_from(path):
    out = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith("header"):
                continue
            value = line.split("=", 1)[1].strip().strip('"')
            name, _, v = value.partition(":")
            out[name.strip()] = v.strip()
    return out


def read_full(stream, n):
    chunks, got = [], 0
    while got < n:
        b = stream.read(n - got)
        if not b:
            break
        chunks.append(b)
        got += len(b)
    return b"".join(chunks)


def main():
    headers, job_url, part_bytes = headers_from(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    url = urllib.parse.urlsplit(job_url)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=600)

    def call(method, path, body, extra=None):
        h = dict(headers)
        h.update(extra or {})
        conn.request(method, url.path + path, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        if r.status >= 300:
            sys.exit("%s %s: HTTP %d %s" % (method, path, r.status, data[:200]))
        return json.loads(data) if data else {}

    upload_id = call("POST", "/upload/init", b"{}", {"Content-Type": "application/json"})["upload_id"]
    parts, total, n = [], 0, 0
    stdin = sys.stdin.buffer
    ready = queue.Queue(maxsize=1)

    def reader():
        while True:
            chunk = read_full(stdin, part_bytes)
            ready.put(chunk)
            if not chunk:
                return

    threading.Thread(target=reader, daemon=True).start()
    while True:
        chunk = ready.get()
        if not chunk:
            break
        n += 1
        got = call("PUT", "/upload/part/%d" % n, chunk,
                   {"X-Upload-ID": upload_id, "Content-Type": "application/octet-stream"})
        parts.append({"part_number": n, "etag": got["etag"]})
        total += len(chunk)
    body = json.dumps({"upload_id": upload_id, "parts": parts}).encode()
    call("POST", "/upload/complete", body, {"Content-Type": "application/json", "X-Upload-ID": upload_id})
    print(total)


if __name__ == "__main__":
    main()
