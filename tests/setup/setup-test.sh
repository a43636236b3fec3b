#!/usr/bin/env bash
# The README's two set-up commands on a machine where nothing is installed:
# each asks the package manager for its own list and nothing else. A stand-in
# dpkg-query finds no package; a stand-in apt-get notes what it is asked to
# install and fails, which stops the command before it builds anything.
#   setup-test.sh SOURCE_DIR
set -euo pipefail
src=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
printf '#!/bin/sh\nexit 1\n' >"$fake/dpkg-query"
cat >"$fake/apt-get" <<'FAKE'
#!/bin/sh
[ "$1" = update ] && exit 0
shift
for arg in "$@"; do case "$arg" in -*) ;; *) echo "$arg" ;; esac; done | sort >"$(dirname "$0")/asked"
exit 1
FAKE
printf '#!/bin/sh\nexec "$@"\n' >"$fake/sudo"
chmod +x "$fake"/*

failed=0
# command, the packages it must ask for (all of them, sorted), and those it
# must also ask for (scripts/test: a few of the rest)
check() {
  local command=$1 exact=$2 includes=$3
  rm -f "$fake/asked"
  if PATH="$fake:$PATH" "$src/$command" >"$fake/out" 2>&1; then
    echo "FAIL $command: ended with status 0 although nothing could be installed"
    failed=1
    return
  fi
  if [ ! -f "$fake/asked" ]; then
    echo "FAIL $command: never asked the package manager"; cat "$fake/out"
    failed=1
    return
  fi
  local asked before=$failed
  asked=$(tr '\n' ' ' <"$fake/asked")
  if [ -n "$exact" ] && [ "$asked" != "$exact" ]; then
    echo "FAIL $command asked for: $asked"
    echo "     expected exactly:  $exact"
    failed=1
  fi
  for p in $includes; do
    grep -qx "$p" "$fake/asked" || { echo "FAIL $command did not ask for $p (asked: $asked)"; failed=1; }
  done
  [ "$failed" != "$before" ] || echo "ok   $command asked for: $asked"
}

check scripts/run "cmake g++ make " ""
check scripts/test "" "cmake g++ make libgtest-dev libbenchmark-dev rt-tests chromium octave python3"
exit $failed
