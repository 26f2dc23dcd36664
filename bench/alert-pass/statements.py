#!/usr/bin/env python3
"""Turns the log_statement lines of one database into a file psql runs.

Reads a PostgreSQL server log (log_line_prefix '%m [%p] %q%u@%d ') on
stdin and writes, in the order they ran, the statements that sessions of
the database named by the argument executed, each with the parameters
its DETAIL line reports written in as literals (the log quotes them as
SQL literals already), each ending with ';'.
"""
import re
import sys

PREFIX = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? \S+ \[(\d+)\] \S*@(\S*) ([A-Z]+):  (.*)$")
PARAM = re.compile(r"\$(\d+) = (NULL|'(?:[^']|'')*')", re.S)
PLACEHOLDER = re.compile(r"\$(\d+)")


def entries(lines):
    """(pid, database, level, text) per log entry, continuation lines joined."""
    cur = None
    for line in lines:
        line = line.rstrip("\n")
        m = PREFIX.match(line)
        if m:
            if cur:
                yield cur
            cur = [m.group(1), m.group(2), m.group(3), m.group(4)]
        elif cur and line.startswith("\t"):
            cur[3] += "\n" + line[1:]
    if cur:
        yield cur


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: statements.py DATABASE <server.log")
    database = sys.argv[1]
    out = []  # [query, params or None]
    last = {}  # pid -> index in out of its last extended-protocol statement
    for pid, db, level, text in entries(sys.stdin):
        if db != database:
            continue
        if level == "LOG":
            m = re.match(r"execute [^:]*: (.*)", text, re.S)
            if m:
                last[pid] = len(out)
                out.append([m.group(1), None])
                continue
            m = re.match(r"statement: (.*)", text, re.S)
            if m:
                last.pop(pid, None)
                out.append([m.group(1), None])
        elif level == "DETAIL" and text.startswith("parameters: ") and pid in last:
            out[last.pop(pid)][1] = dict(PARAM.findall(text[len("parameters: "):]))
    for n, (query, params) in enumerate(out, 1):
        if params:
            query = PLACEHOLDER.sub(lambda m: params.get(m.group(1), m.group(0)), query)
        query = query.strip().rstrip(";")
        print(f"-- statement {n}\n{query};")


if __name__ == "__main__":
    main()
