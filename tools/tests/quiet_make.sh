#!/usr/bin/env bash
# make prints no "Entering/Leaving directory" lines: the build's own make runs below
# the top Makefile, which asks it not to. Runs `make build` (a no-op on a built tree)
# and counts them; run from the source tree, BUILD as for make (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
lines=$(make build BUILD="${BUILD:-build}" JOBS="${JOBS:-4}" 2>&1 | grep -c "Entering directory\|Leaving directory" || true)
if [ "$lines" -ne 0 ]; then
  echo "quiet_make: make printed $lines directory lines" >&2
  exit 1
fi
echo "quiet_make: ok"
