#!/bin/sh
# Pellomar Viredevuru: installs the agent on this host.
#   curl -fsSL https://console.example/install-agent.sh | sh -s -- --url https://console.example --token plm-enroll-...
set -eu

url=""
token=""
api_key=""
api_key_file=""
prefix="/usr/local"
config_dir="/etc/pellomar-agent"
data_dir="/var/lib/pellomar-agent"
insecure=0
agent_user="pellomar-agent"
storage_group="pellomar-storage"
program="pellomar-agent_linux_amd64"

die() {
	code="$1"
	shift
	echo "$*" >&2
	exit "$code"
}

while [ $# -gt 0 ]; do
	case "$1" in
	--url) [ $# -ge 2 ] || die 2 "fehlt: --url"; url="$2"; shift 2 ;;
	--token) [ $# -ge 2 ] || die 2 "fehlt: --token"; token="$2"; shift 2 ;;
	--api-key) [ $# -ge 2 ] || die 2 "fehlt: Wert fuer --api-key"; api_key="$2"; shift 2 ;;
	--api-key-file) [ $# -ge 2 ] || die 2 "fehlt: Wert fuer --api-key-file"; api_key_file="$2"; shift 2 ;;
	--prefix) [ $# -ge 2 ] || die 2 "fehlt: Wert fuer --prefix"; prefix="$2"; shift 2 ;;
	--config-dir | --out) [ $# -ge 2 ] || die 2 "fehlt: Wert fuer $1"; config_dir="$2"; shift 2 ;;
	--data-dir) [ $# -ge 2 ] || die 2 "fehlt: Wert fuer --data-dir"; data_dir="$2"; shift 2 ;;
	--insecure) insecure=1; shift ;;
	*) die 2 "unbekanntes Argument: $1" ;;
	esac
done

[ -n "$url" ] || die 2 "fehlt: --url"
[ -n "$token" ] || die 2 "fehlt: --token"
command -v curl >/dev/null 2>&1 || die 1 "curl wird benoetigt"
command -v sha256sum >/dev/null 2>&1 || die 1 "sha256sum wird benoetigt"

if [ -n "$api_key_file" ]; then
	[ -r "$api_key_file" ] || die 1 "API-Key-Datei nicht lesbar: $api_key_file"
	api_key=$(tr -d ' \t\r\n' <"$api_key_file")
elif [ -n "$api_key" ]; then
	echo "WARNUNG: --api-key steht in der Shell-History und in der Prozessliste. Besser: --api-key-file DATEI." >&2
fi

url="${url%/}"
case "$url" in
http://localhost | http://localhost[:/]* | http://127.0.0.1 | http://127.0.0.1[:/]* | \
	http://\[::1\] | http://\[::1\][:/]* | http://0.0.0.0 | http://0.0.0.0[:/]*) ;;
http://*)
	if [ "$insecure" -ne 1 ]; then
		die 1 "FEHLER: Console-URL nutzt http:// ohne TLS. Mit --insecure erzwingen (unsicher)."
	fi
	echo "WARNUNG: unverschluesselte Console-URL ($url)" >&2
	;;
esac

# Accounts.
if command -v getent >/dev/null 2>&1; then
	if ! getent group "$storage_group" >/dev/null 2>&1; then
		groupadd --system "$storage_group" >/dev/null 2>&1 || true
	fi
	if ! getent passwd "$agent_user" >/dev/null 2>&1; then
		useradd --system --no-create-home --shell /usr/sbin/nologin "$agent_user"
		echo "Benutzer $agent_user angelegt"
	fi
	usermod -a -G "$storage_group" "$agent_user" >/dev/null 2>&1 || true
fi

# Downloads, into a directory of our own that goes away on every exit.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

fetch() {
	curl -fsS --proto '=http,https' -H "X-Enroll-Token: $token" -o "$2" "$url$1"
}
fetch "/agent/$program" "$tmp/$program"
fetch "/agent/SHA256SUMS" "$tmp/SHA256SUMS"
upgrade_key=""
if code=$(curl -sS --proto '=http,https' -H "X-Enroll-Token: $token" -o "$tmp/upgrade-key" -w '%{http_code}' \
	"$url/agent/upgrade-key" 2>/dev/null) && [ "$code" = "200" ]; then
	upgrade_key=$(tr -d ' \t\r\n' <"$tmp/upgrade-key")
	# Only a key can go into agent.env: 64 lowercase hex digits.
	case "$upgrade_key" in
	*[!0-9a-f]*) upgrade_key="" ;;
	esac
	[ ${#upgrade_key} -eq 64 ] || upgrade_key=""
fi

expected=$(awk -v name="$program" '$1 !~ /^#/ && $2 == name { print $1; exit }' "$tmp/SHA256SUMS")
[ -n "$expected" ] || die 1 "kein Hash-Eintrag fuer $program im Manifest"
actual=$(sha256sum "$tmp/$program" | awk '{ print $1 }')
[ "$expected" = "$actual" ] || die 1 "Hash-Abweichung: erwartet=$expected tatsaechlich=$actual"
echo "Hash-Pruefung bestanden ($actual)"

# Program and directories.
mkdir -p "$prefix/bin" "$config_dir" "$data_dir/backups" "$data_dir/bin" "$data_dir/state"
install -m 0755 "$tmp/$program" "$data_dir/bin/pellomar-agent"
chown "$agent_user:$agent_user" "$data_dir" "$data_dir/backups" "$data_dir/state" "$data_dir/bin/pellomar-agent"
chmod 0750 "$data_dir"
chmod 0700 "$data_dir/state"

encryption_key=""
if command -v openssl >/dev/null 2>&1; then
	encryption_key=$(openssl rand -hex 32)
	echo "Encryption-Key automatisch erzeugt"
fi

env_file="$config_dir/agent.env"
if [ ! -e "$env_file" ]; then
	(
		umask 077
		{
		echo "# Pellomar Viredevuru Agent: Konfiguration (vom Installer geschrieben)."
		echo "# Aenderungen wirken nach: systemctl restart pellomar-agent"
		echo "PELLOMAR_SERVER=$url"
		if [ -n "$api_key" ]; then
			echo "PELLOMAR_API_KEY=$api_key"
		else
			echo "PELLOMAR_API_KEY=CHANGE_ME_SET_INSTALLATION_API_KEY"
		fi
		if [ -n "$encryption_key" ]; then
			echo "PELLOMAR_ENCRYPTION_KEY=$encryption_key"
		else
			echo "# PELLOMAR_ENCRYPTION_KEY=<64 Hex-Zeichen, z. B. openssl rand -hex 32>"
		fi
		if [ -n "$upgrade_key" ]; then
			echo "PELLOMAR_UPGRADE_KEY=$upgrade_key"
		else
			echo "# PELLOMAR_UPGRADE_KEY=<64 Hex-Zeichen von $url/agent/upgrade-key>"
		fi
		echo "PELLOMAR_COMPLETION_QUEUE_DIR=$data_dir/state"
		if [ "$insecure" -eq 1 ]; then
			echo "PELLOMAR_INSECURE_HTTP=1"
		fi
	} >"$tmp/agent.env"
	)
	install -m 0640 "$tmp/agent.env" "$env_file"
	chown "root:$agent_user" "$env_file"
	if [ -z "$api_key" ]; then
		echo "WARNUNG: --api-key fehlt. PELLOMAR_API_KEY muss manuell gesetzt werden." >&2
		echo "Der Installations-Key wird auf der Agents-Seite der Console erzeugt." >&2
	fi
else
	echo "$env_file existiert bereits, unveraendert gelassen"
fi

unit="${PELLOMAR_SYSTEMD_UNIT_DIR:-/etc/systemd/system}/pellomar-agent.service"
if command -v systemctl >/dev/null 2>&1 && [ ! -e "$unit" ]; then
	cat >"$unit" <<UNIT
[Unit]
Description=Pellomar Viredevuru Agent
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
User=$agent_user
Group=$agent_user
EnvironmentFile=$env_file
ExecStart=$data_dir/bin/pellomar-agent
WorkingDirectory=/
Restart=always
RestartSec=10
TimeoutStopSec=60
StandardOutput=journal
StandardError=journal
SyslogIdentifier=pellomar-agent
NoNewPrivileges=true
ProtectSystem=strict
ReadWritePaths=$data_dir -/var/lib/pellomar-backups
SupplementaryGroups=$storage_group
PrivateTmp=true

[Install]
WantedBy=multi-user.target
UNIT
	systemctl daemon-reload
	systemctl enable pellomar-agent.service
fi

echo "=== Agent-Bootstrap abgeschlossen ==="
echo "Naechste Schritte:"
if [ -z "$api_key" ]; then
	echo "  1. PELLOMAR_API_KEY in $env_file setzen"
else
	echo "  1. PELLOMAR_API_KEY ist gesetzt"
fi
echo "  2. systemctl start pellomar-agent"
echo "  3. systemctl status pellomar-agent"
