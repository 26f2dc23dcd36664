#!/bin/sh
# An archive_command for PostgreSQL that hands each finished WAL file to the
# console's WAL archive, as the agent's archiver will:
#
#   archive-wal.sh PATH NAME      (archive_command = '... "%p" "%f"')
#
# PELLOMAR_WAL_CONSOLE is the console's base URL; PELLOMAR_WAL_HEADERS names
# a file of request headers (the installation key, the agent's key and the
# database id as "X-API-Key: ...", "X-Agent-Key: ...", "X-Database-ID: ..."
# lines), so that no key appears on a command line. Prints the answer's
# status; succeeds only when the console archived the file (201), so that
# PostgreSQL keeps it and retries otherwise.
set -eu
path=$1
name=$2
: "${PELLOMAR_WAL_CONSOLE:?}" "${PELLOMAR_WAL_HEADERS:?}"
code=$(curl -sS -o /dev/null -w '%{http_code}' -X PUT \
  -H "@$PELLOMAR_WAL_HEADERS" -H 'Content-Type: application/octet-stream' \
  --data-binary "@$path" "$PELLOMAR_WAL_CONSOLE/api/v1/agent/pitr/wal/$name")
echo "$code"
[ "$code" = 201 ]
