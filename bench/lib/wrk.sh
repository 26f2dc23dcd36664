# Sourced by the console benchmarks.
#
# wrk_measure CPUS SECONDS URL CONNECTIONS [LUA_SCRIPT]
# Runs wrk pinned to CPUS and prints "requests/s p50_ms p99_ms". A run with
# non-2xx answers or socket errors says so on stderr: its latencies are
# those of the error path, not of the page.
wrk_measure() {
  local cpus=$1 seconds=$2 url=$3 conns=$4 script=${5:-}
  local threads=$((conns < 4 ? conns : 4))
  local out
  out="$(taskset -c "$cpus" wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency ${script:+-s "$script"} "$url")"
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
    echo "wrk on $url: $(grep "Non-2xx\|Socket errors" <<<"$out")" >&2
  fi
  awk 'function ms(v,   u, p) { u = v; sub(/^[0-9.]+/, "", u); p = v + 0;
      if (u == "us") return p / 1000; if (u == "s") return p * 1000; if (u == "m") return p * 60000; return p }
    /^Requests\/sec:/ {rps = $2} $1 == "50%" {p50 = ms($2)} $1 == "99%" {p99 = ms($2)}
    END { printf "%s %.3f %.3f\n", rps, p50, p99 }' <<<"$out"
}

# free_port: a loopback port that was free a moment ago.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# wait_healthy PORT: up to ten seconds for the console's /health.
wait_healthy() {
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "http://127.0.0.1:$1/health" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
