#!/usr/bin/env bash
# Builds every fuzz entry point with clang (libFuzzer + ASan + UBSan) and runs each
# for a bounded time on a copy of its saved corpus. New crash inputs are left in
# fuzz/out/<name>/ and fail the run.
# Usage: fuzz.sh [seconds-per-target]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
bash scripts/install-deps.sh --test
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug \
  -DTAVRO_FUZZ=ON -DTAVRO_TESTS=OFF -DTAVRO_SANITIZE=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)"
status=0
for bin in build-fuzz/fuzz/fuzz_*; do
  name=${bin##*/fuzz_}
  work=fuzz/out/$name
  rm -rf "$work"; mkdir -p "$work/corpus"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/corpus/"
  echo "fuzzing $name for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -artifact_prefix="$work/" \
       "$work/corpus" >"$work/log" 2>&1; then
    echo "fuzz target $name failed; see $work/"; tail -n 30 "$work/log"; status=1
  fi
done
exit $status
