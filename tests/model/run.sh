#!/usr/bin/env bash
# Model checks of the condition core (condition.pml beside this script) and
# of the semaphore it blocks on (semaphore.pml), with spin and the native C
# compiler. Usage: run.sh MODE, or run.sh semaphore MODE
#   safety    every assertion and end state over all interleavings, every
#             waiter step reached, and both ways out of the free notify
#   progress  under weak fairness every run ends with all threads finished
#             (one wait per waiter, to stay within seconds)
#   rejected  the rejected form of do_timed_wait step 3.1 must fail the checks
#   lagging   a free notify that reads a count missing a registration in
#             progress must fail the checks, and leave a waiter blocked
#             after the final notify_all
#   trails [rejected|lagging]
#             prints that form's shortest counterexamples: against the full
#             checks, and against what callers meet (a few minutes)
# and of the semaphore:
#   semaphore safety    the accounting in every state, and the end states
#   semaphore progress  under weak fairness every run ends with all done
#   semaphore stale     a release that decides on the count read before its
#                       update must fail the checks, and leave a waiter
#                       blocked
set -euo pipefail
name=condition
if [ "${1:-}" = semaphore ]; then
    name=semaphore
    shift
fi
model="$(cd "$(dirname "$0")" && pwd)/${name}.pml"
mode=${1:-}
variant=${2:-rejected}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$model" condition.pml

# build SPIN_DEFINES... -- CC_DEFINES...: generates and compiles ./pan.
build() {
    local spin_defines=() cc_defines=()
    while [ "$1" != "--" ]; do spin_defines+=("$1"); shift; done
    shift
    cc_defines=("$@")
    spin "${spin_defines[@]}" -a condition.pml >/dev/null
    gcc -O2 -w "${cc_defines[@]}" -o pan pan.c
}

# must_fail WHAT SPIN_DEFINES...: that variant's checks find an error, which
# is printed.
must_fail() {
    local what=$1
    shift
    build "$@" -- -DSAFETY -DNOCLAIM
    ./pan -m200000 >out.txt 2>&1 || true
    grep -E 'pan:1:' out.txt || true
    if grep -q 'errors: 0$' out.txt; then
        echo "$what passed: the checks are too weak"
        exit 1
    fi
}

summary() {
    grep -E 'errors:|states, stored|elapsed time' "$1" | sed 's/^[[:space:]]*/  /'
}

# must_pass PAN_OPTIONS... -- BUILD_ARGUMENTS...: the checks find no error.
must_pass() {
    local pan_options=()
    while [ "$1" != "--" ]; do pan_options+=("$1"); shift; done
    shift
    build "$@"
    ./pan "${pan_options[@]}" -m200000 >out.txt 2>&1 || true
    summary out.txt
    grep -q 'errors: 0$' out.txt || { cat out.txt; exit 1; }
}

# every_step_reached PROCTYPE: no step of it is left unreached in out.txt,
# or the model proves less than it claims.
every_step_reached() {
    grep -A1 "unreached in proctype $1" out.txt | grep -q '(0 of' || { cat out.txt; exit 1; }
}

if [ "$name" = semaphore ]; then
    case "$mode" in
    safety)
        must_pass -- -- -DSAFETY -DNOCLAIM
        every_step_reached waiter
        every_step_reached releaser
        ;;
    progress)
        must_pass -a -f -- -- -DNFAIR=3
        ;;
    stale)
        must_fail "the stale release" -DSTALE
        grep -q 'pan:1: invalid end state' out.txt || {
            echo "the stale release left no waiter blocked"
            exit 1
        }
        ;;
    *)
        echo "usage: $0 semaphore safety|progress|stale" >&2
        exit 2
        ;;
    esac
    exit 0
fi

case "$mode" in
safety)
    must_pass -- -- -DSAFETY -DNOCLAIM
    every_step_reached waiter
    # The free notify both returns and goes on.
    if sed -n '/unreached in proctype notifier/,/ of .* states)/p' out.txt | grep -q 'live'; then
      cat out.txt
      exit 1
    fi
    ;;
progress)
    must_pass -a -f -- -DROUNDS=1 -- -DNFAIR=3
    ;;
rejected)
    must_fail "the rejected variant" -DREJECTED
    ;;
lagging)
    must_fail "the lagging free notify" -DLAGGING
    # What a caller meets: waiters left blocked after the final notify_all.
    must_fail "the lagging free notify, as callers meet it," -DLAGGING -DOUTCOMES -DGUARD_AT=255
    grep -q 'pan:1: invalid end state' out.txt || {
        echo "the lagging free notify left no waiter blocked"
        exit 1
    }
    ;;
trails)
    show() { spin -t -p -g "$@" condition.pml | grep -E '^ *[0-9]+:[[:space:]]+proc|violated|error' | cut -c1-140; }
    case "$variant" in
    rejected) define=-DREJECTED ;;
    lagging) define=-DLAGGING ;;
    *) echo "usage: $0 trails [rejected|lagging]" >&2; exit 2 ;;
    esac
    echo "== full checks"
    build "$define" -- -DSAFETY -DNOCLAIM -DBFS
    ./pan | grep -E 'pan:1:|depth reached' || true
    show "$define"
    echo "== what callers meet (the overflow guard kept out of reach)"
    build "$define" -DOUTCOMES -DGUARD_AT=255 -- -DSAFETY -DNOCLAIM -DBFS
    ./pan | grep -E 'pan:1:|depth reached' || true
    show "$define" -DOUTCOMES -DGUARD_AT=255
    ;;
*)
    echo "usage: $0 safety|progress|rejected|lagging|trails [rejected|lagging]" >&2
    exit 2
    ;;
esac
