#!/usr/bin/env bash
# `make fuzz SECONDS=N`: runs every harness for N seconds, all side by side, one
# process each. A harness starts from its committed seeds (fuzz/corpus/<harness>)
# and keeps what it finds in build-fuzz/corpus/<harness>; a crash lands in
# build-fuzz/artifacts/<harness>/ and the log in build-fuzz/logs/<harness>.log.
# At the end each harness's executions, coverage and crashes are listed; the exit
# status is 1 when any harness crashed.
#   HARNESSES="a b"  runs only those; FUZZ_ARGS adds libFuzzer options.
set -uo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
HARNESSES=${HARNESSES:-"package_reader config_copy config_queries card_layout simulated_device"}

declare -A max_len=([package_reader]=65536 [config_copy]=65536 [config_queries]=65536
                    [card_layout]=1024 [simulated_device]=8192)
pids=()
for h in $HARNESSES; do
  mkdir -p "$FUZZ_BUILD/corpus/$h" "$FUZZ_BUILD/artifacts/$h" "$FUZZ_BUILD/logs"
  "$FUZZ_BUILD/${h}_fuzz" -max_total_time="$SECONDS_EACH" -max_len="${max_len[$h]:-4096}" -timeout=30 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$FUZZ_BUILD/artifacts/$h/" ${FUZZ_ARGS:-} \
    "$FUZZ_BUILD/corpus/$h" "fuzz/corpus/$h" >"$FUZZ_BUILD/logs/$h.log" 2>&1 &
  pids+=($!)
done
echo "fuzz: ${HARNESSES// /, } for ${SECONDS_EACH}s each (logs in $FUZZ_BUILD/logs)"
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

printf '%-18s %12s %8s %8s %8s %8s\n' harness execs cov ft corpus crashes
for h in $HARNESSES; do
  log="$FUZZ_BUILD/logs/$h.log"
  # The last status line: "#<execs> ... cov: C ft: F" (with -fork, "#<execs>: cov: ...").
  last=$(grep -E '^#[0-9]+' "$log" | grep 'cov: ' | tail -1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(echo "$last" | sed -E 's/^#([0-9]+).*/\1/')
  # The corpus in use ("corp: N/size"), not the files on disk, which keep every input once added.
  corpus=$(echo "$last" | grep -o 'corp: [0-9]*' | awk '{print $2}')
  last=$(echo "$last" | grep -o 'cov: [0-9]* ft: [0-9]*')
  cov=$(echo "$last" | awk '{print $2}'); ft=$(echo "$last" | awk '{print $4}')
  crashes=$(find "$FUZZ_BUILD/artifacts/$h" -type f | wc -l)
  printf '%-18s %12s %8s %8s %8s %8s\n' "$h" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}" "$crashes"
  [ "$crashes" -eq 0 ] || status=1
done
exit $status
