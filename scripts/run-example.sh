#!/usr/bin/env bash
# Runs a built example application against a local server stack made for this run alone:
# a certificate authority and a server certificate in a temporary folder, the Node servers of
# tests/servers on free loopback ports (tests/servers/stack.js), then the example. Every server
# and the folder go when the script ends, whether the example passed, failed or was interrupted.
# The authority is trusted by the example only (SSL_CERT_FILE in its environment), never
# system-wide.
#
# Usage: scripts/run-example.sh <example-binary> [example options...]
# The exit status is the example's (or 1 when the stack could not be set up).
# VELMO_STACK_USERS (a comma-separated list of names) signs up other users than the stack's own
# two; the example gets them in --users.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 <example-binary> [example options...]" >&2
  exit 2
fi
example="$1"
shift

# Upper bound for the stack to come up; it returns the moment the stack says it is ready.
ready_deadline_seconds=60

workdir="$(mktemp -d "${TMPDIR:-/tmp}/velmo-demo-XXXXXX")"
stack_pid=""
stack_in=""

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$stack_pid" ]; then
    # The stack stops its servers when its stdin closes; a signal does the same if it cannot read.
    if [ -n "${stack_in:-}" ]; then exec {stack_in}>&-; fi
    kill -TERM "$stack_pid" 2>/dev/null || true
    wait "$stack_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "run-example: $*" >&2
  exit 1
}

# --- A certificate authority and a certificate for 127.0.0.1 and localhost, issued by it.
# (Each step checked on its own: `set -e` does not reach into a function called as a condition.)
make_certificates() {
  local dir="$1"
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${key[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 1 \
    -subj "/CN=Velmo Demo Authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$dir/openssl.log" || return 1
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$dir/server.ext" || return 1
  openssl req -new "${key[@]}" -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" \
    2>>"$dir/openssl.log" || return 1
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -out "$dir/server.pem" -days 1 -extfile "$dir/server.ext" 2>>"$dir/openssl.log" || return 1
}
if ! make_certificates "$workdir"; then
  cat "$workdir/openssl.log" >&2
  fail "openssl could not make the run's certificates"
fi

# A password for the demo users of this run only; it travels in environments, never on a
# command line.
password="$(openssl rand -hex 16)"

# --- The stack, with its stdin on a pipe this script holds: closing it stops the stack.
mkfifo "$workdir/stack-in" "$workdir/stack-out"
stack_options=(--tls-cert="$workdir/server.pem" --tls-key="$workdir/server.key")
if [ -n "${VELMO_STACK_USERS:-}" ]; then stack_options+=(--users="$VELMO_STACK_USERS"); fi
VELMO_DEMO_PASSWORD="$password" node "$root/tests/servers/stack.js" "${stack_options[@]}" \
  <"$workdir/stack-in" >"$workdir/stack-out" &
stack_pid=$!
exec {stack_in}>"$workdir/stack-in"
exec {stack_out}<"$workdir/stack-out"

ready=""
if ! IFS= read -r -t "$ready_deadline_seconds" -u "$stack_out" ready; then
  fail "the server stack did not report ready within ${ready_deadline_seconds} s (or ended without a word)"
fi
# The stack's JSON line, read by Node (which the stack needs anyway): one field a line.
fields="$(node -e '
  const line = JSON.parse(process.argv[1]);
  const keys = ["event", "message", "korUrl", "fileSharingUrl", "domain", "users"];
  for (const key of keys) console.log(String(line[key] ?? "").replace(/\n/g, " "));
' "$ready")" || fail "the server stack said something unreadable: $ready"
{ read -r event; read -r message; read -r kor_url; read -r file_url; read -r domain; read -r users; } <<<"$fields"
if [ "$event" != "ready" ]; then
  fail "the server stack failed: $message"
fi
echo "run-example: local server stack up (application $kor_url, files $file_url)"

# --- The example, trusting the run's authority alone. Its stdout is the transcript. The kit's log
# and traces (stderr) go to the terminal when the example was asked for them (--verbose); otherwise
# they are kept aside and their end is shown when the run fails.
verbose=""
for option in "$@"; do
  if [ "$option" = "--verbose" ]; then verbose=1; fi
done
kit_log="$workdir/kit.log"
if [ -n "$verbose" ]; then kit_log=/dev/stderr; fi
status=0
SSL_CERT_FILE="$workdir/ca.pem" VELMO_DEMO_PASSWORD="$password" "$example" \
  --kor-url "$kor_url" --file-url "$file_url" --domain "$domain" --users "$users" "$@" 2>"$kit_log" || status=$?
if [ "$status" -ne 0 ]; then
  if [ -n "$verbose" ]; then
    echo "run-example: the example ended with status $status (its log is above)" >&2
  else
    echo "run-example: the example ended with status $status; the end of the kit's log:" >&2
    tail -n 200 "$workdir/kit.log" >&2
  fi
fi
exit "$status"
