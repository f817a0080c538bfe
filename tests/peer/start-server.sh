# Sourced by the guest-side scripts that need the SDO test server (the demo, the benchmarks):
#   start_sdo_server LABEL PYTHON ARGS...
# starts tests/peer/sdo_server.py ARGS in the background, waits for its READY line, stops it
# when the calling shell exits, and fails with the server's own output if it never got ready.
start_sdo_server() {
  local label=$1 py=$2
  shift 2
  local out err
  out=$(mktemp)
  err=$(mktemp)
  "$py" tests/peer/sdo_server.py "$@" >"$out" 2>"$err" &
  sdo_server_pid=$!
  trap 'kill $sdo_server_pid 2>/dev/null || true' EXIT
  for _ in $(seq 100); do grep -q READY "$out" && return 0; sleep 0.1; done
  echo "$label: the SDO test server did not start:" >&2
  cat "$err" >&2
  return 1
}
