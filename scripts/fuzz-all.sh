#!/usr/bin/env bash
# Runs every fuzz target in build/fuzz/bin for a bounded time on its seeds, JOBS at a time.
# Usage: scripts/fuzz-all.sh SECONDS JOBS. A target that finds something fails the run, with the
# end of its log.
set -uo pipefail
seconds=${1:-10}
jobs=${2:-1}
cd "$(dirname "$0")/.."
one() {
    local f=$1 seconds=$2 n
    n=${f##*/fuzz_}
    mkdir -p "build/fuzz/corpus/$n"
    # Files a target's inputs make in the temporary folder go to a scratch folder of its own,
    # not the user's.
    local scratch="build/fuzz/tmp/$n"
    rm -rf "$scratch" && mkdir -p "$scratch"
    if env -u XDG_RUNTIME_DIR TMPDIR="$PWD/$scratch" ASAN_OPTIONS=detect_leaks=1 "$f" -max_total_time="$seconds" -runs=2000000 -print_final_stats=0 \
        -artifact_prefix=build/fuzz/ "build/fuzz/corpus/$n" "fuzz/corpus/$n" 2>"build/fuzz/$n.log"; then
        echo "fuzz: $n for $seconds s: ok"
        rm -rf "$scratch"
    else
        echo "fuzz: $n FAILED"
        tail -50 "build/fuzz/$n.log"
        return 255   # stops xargs
    fi
}
export -f one
find build/fuzz/bin -maxdepth 1 -name 'fuzz_*' -type f -executable | sort |
    xargs -r -P "$jobs" -I{} bash -c 'one "$1" "$2"' _ {} "$seconds"
