# Reading a test runner's closing count line out of its log; sourced by scripts/test.sh and
# tests/vm/guest-tests.sh, which judge the same lines.

# The closing count line of a runner's log (last match of an extended regex), or a note.
count_line() {  # LOG REGEX
  local line
  line=$(grep -E "$2" "$1" | tail -n 1 || true)
  echo "${line:-no count printed}"
}

# pytest's closing line without its "=====" bars (which -q leaves out): "192 passed in 3.21s",
# "95 passed in 80.12s (0:01:20)".
pytest_count() {  # LOG
  local line
  line=$(sed -n 's/^=* *\([a-z0-9].* in [0-9.]\+s\( ([0-9:]*)\)\?\) *=*$/\1/p' "$1" | tail -n 1)
  echo "${line:-no count printed}"
}
