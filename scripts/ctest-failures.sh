#!/bin/bash
# The failures a ctest log holds, at its end, where a short excerpt of the run shows them: each
# failed check of gtest and QtTest with its location and the sanitizers' first lines.
log=${1:-ctest.log}
[ -f "$log" ] || exit 0
echo "---- failures in $log ----"
grep -a -A3 -E '^[0-9]+: (FAIL!|XPASS)|^(FAIL!|XPASS) |: Failure$|^[0-9]+: .*: Failure$|ERROR: (Address|Leak|Undefined|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:|\[  FAILED  \]' "$log" |
  grep -a -v -E '^\s*$' | head -n 120
