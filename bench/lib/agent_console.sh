# Sourced by the benchmarks that speak to a real console as an agent would.
#
# agent_console_seed CONSOLE_BIN DIR DB_URL NAME...
#   Migrates the empty database DB_URL with `pellomar-console upgrade` and
#   seeds one tenant per NAME, each with an installation key, an agent key,
#   a PostgreSQL database bound to that agent and a directory target under
#   DIR/target/NAME; a NAME ending in "_kms" has the target encrypt at rest
#   with the local key provider (DIR/config/master.key). Writes
#   DIR/keys.sh with inst_NAME, agent_key_NAME, tenant_NAME and db_NAME.
#   With SEED_AGENTS=0 only the tenants, their installation keys and their
#   targets are made, for a real agent that registers itself.
# agent_console_start CONSOLE_BIN DIR DB_URL CPUS
#   Serves DB_URL on a free loopback port pinned to CPUS; sets console_pid
#   and console_port. The caller kills console_pid.
# agent_headers NAME [DATABASE_ID]
#   The agent's request headers for curl -K: both keys, and the database
#   id when given.
# rss_kib PID FIELD
#   VmRSS or VmHWM of PID in KiB.

agent_console_seed() {
  local bin=$1 dir=$2 url=$3
  shift 3
  DATABASE_URL="$url" "$bin" upgrade --dump-dir="$dir" >"$dir/upgrade.log" 2>&1 ||
    { cat "$dir/upgrade.log" >&2; return 1; }
  mkdir -p -m 0755 "$dir/target" "$dir/config" "$dir/console-tmp"
  openssl rand -hex 32 >"$dir/config/master.key"
  chmod 0600 "$dir/config/master.key"
  SEED_AGENTS=${SEED_AGENTS:-1} python3 - "$dir" "$@" <<'PY'
import hashlib, os, sys
d, names = sys.argv[1], sys.argv[2:]
agents = os.environ["SEED_AGENTS"] != "0"
sha = lambda s: hashlib.sha256(s.encode()).hexdigest()
q = lambda s: "'" + s.replace("'", "''") + "'"
with open(os.path.join(d, "seed.sql"), "w") as f, open(os.path.join(d, "keys.sh"), "w") as k:
    f.write("BEGIN;\nUPDATE kms_config SET provider = 'local', key_id = 'master.key', key_version = 1;\n")
    for n in names:
        inst = "plm-install-" + os.urandom(24).hex()
        key = "plm-agent-" + os.urandom(24).hex()
        path = os.path.join(d, "target", n)
        os.mkdir(path, 0o755)
        f.write("WITH t AS (INSERT INTO tenants (email, password_hash, name, tier, api_key_hash, api_key_prefix) "
                "VALUES (%s, '', %s, 'enterprise', %s, %s) RETURNING id AS tenant_id), "
                % (q(n + "@example.test"), q(n), q(sha(inst)), q(inst[:8])))
        if agents:
            f.write("a AS (INSERT INTO agents (id, tenant_id, machine_id, hostname, version, run_mode, last_seen_at, "
                    "agent_key_hash, agent_key_confirmed_at) SELECT tenant_id || '-bench', tenant_id, 'bench', "
                    "'bench', '1.0.0', 'daemon', now(), %s, now() FROM t RETURNING tenant_id), "
                    "db AS (INSERT INTO databases (tenant_id, name, engine, agent_id) "
                    "SELECT tenant_id, 'bench', 'postgresql', tenant_id || '-bench' FROM a RETURNING tenant_id), "
                    % q(sha(key)))
        else:
            f.write("db AS (SELECT tenant_id FROM t), ")
        f.write("s AS (INSERT INTO storage_targets (tenant_id, kind, path, active, status, config, kms) "
                "SELECT tenant_id, 'local', %s, true, 'preflight_ok', '{}'::jsonb, %s FROM db RETURNING 1) "
                "SELECT count(*) FROM s;\n" % (q(path), "true" if n.endswith("_kms") else "false"))
        k.write("inst_%s=%s\nagent_key_%s=%s\n" % (n, inst, n, key))
        k.write("tenant_%s=$(psql -X -qAt \"$console_db_url\" -c \"SELECT id FROM tenants WHERE name = '%s'\")\n"
                % (n, n))
        k.write("db_%s=$(psql -X -qAt \"$console_db_url\" -c \"SELECT d.id FROM databases d JOIN tenants t "
                "ON t.id = d.tenant_id WHERE t.name = '%s'\")\n" % (n, n))
    f.write("COMMIT;\n")
PY
  psql -X -q -v ON_ERROR_STOP=1 "$url" -f "$dir/seed.sql" >/dev/null || return 1
  # shellcheck disable=SC1091
  console_db_url=$url . "$dir/keys.sh"
}

agent_console_start() {
  local bin=$1 dir=$2 url=$3 cpus=$4
  console_port=$(free_port)
  DATABASE_URL="$url" LISTEN_ADDR="127.0.0.1:$console_port" CONFIG_PATH="$dir/config/console.env" \
    TMPDIR="$dir/console-tmp" RETENTION_PRUNE_ENABLED=0 \
    taskset -c "$cpus" "$bin" serve >>"$dir/console.log" 2>&1 &
  console_pid=$!
  wait_healthy "$console_port" || { echo "the console did not come up" >&2; tail -20 "$dir/console.log" >&2; return 1; }
}

agent_headers() {
  local inst_var="inst_$1" key_var="agent_key_$1"
  printf 'header = "X-API-Key: %s"\nheader = "X-Agent-Key: %s"\nheader = "X-Agent-Hostname: bench"\n' \
    "${!inst_var}" "${!key_var}"
  printf 'header = "X-Agent-Machine-ID: bench"\n'
  [[ -n ${2:-} ]] && printf 'header = "X-Database-ID: %s"\n' "$2"
  return 0
}

rss_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
