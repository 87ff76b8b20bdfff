#!/usr/bin/env bash
# The set-up split (a user's machine gets no test peer) and the test summary's
# naming of tests that passed only on their second run.
#   tests/scripts/scripts_test.sh <source folder>
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

# What `scripts/run` installs holds none of the tests' peers; `--test` adds them.
base=$("$src/scripts/setup" --list)
with_tests=$("$src/scripts/setup" --list --test)
for peer in tinyproxy microsocks tshark mitmproxy nginx wrk chromium xvfb ruby zsh libgtest-dev libbenchmark-dev; do
  grep -qx "$peer" <<<"$base" && fail "scripts/setup installs the test peer $peer"
  grep -qx "$peer" <<<"$with_tests" || fail "scripts/setup --test does not install $peer"
done
for needed in cmake libssl-dev libwebkit2gtk-4.1-dev libnss3-tools ca-certificates; do
  grep -qx "$needed" <<<"$base" || fail "scripts/setup does not install $needed"
done
grep -q -- "--no-tests" "$src/scripts/run" || fail "scripts/run builds the tests"
grep -q "scripts/setup --test" "$src/scripts/test" || fail "scripts/test does not install the tests' peers"

# A ctest log of one test that failed then passed, one that failed twice, one
# that timed out then passed, and one that passed at once (whose name a test's
# output also prints).
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cat >"$log" <<'LOG'
    Start 1: Flaky.Case
 1/4 Test #1: Flaky.Case .......................***Failed    0.01 sec
a test's own output: Test #2: Good.Case ***Failed
    Start 1: Flaky.Case
    Test #1: Flaky.Case .......................   Passed    0.00 sec
 2/4 Test #2: Good.Case ........................   Passed    0.00 sec
 3/4 Test #3: Bad.Case .........................***Failed    0.00 sec
    Test #3: Bad.Case .........................***Failed    0.00 sec
 4/4 Test #4: Slow.Case ........................***Timeout 300.01 sec
    Test #4: Slow.Case ........................   Passed    2.00 sec
LOG
got=$("$src/scripts/second_runs" "$log" | paste -sd' ' -)
[[ "$got" == "Flaky.Case Slow.Case" ]] || fail "second runs: got '$got'"
echo "ok"
