#!/bin/sh
# Runs a Windows program under Wine for CTest and passes on its output and exit code.
#
# Wine gives a console program a console host that inherits the caller's output. A host
# whose program was ended from outside (a test ending a leftover core) can outlive it, and
# CTest would then wait for the output to close until the test's time-out. The output goes
# through a file instead and is copied out once the program has ended.
out=$(mktemp) || exit 1
"$@" >"$out" 2>&1
rc=$?
cat "$out"
rm -f "$out"
exit "$rc"
