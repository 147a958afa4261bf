#!/bin/sh
# Runs a test program on a private X server; exit status 77 (skipped) without xvfb-run. The server
# does not reset when its last client goes, so programs started one after another all find it.
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is not installed (package xvfb): test skipped"
    exit 77
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -noreset" "$@"
