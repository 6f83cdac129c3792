#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) and runs each for a bounded time over its
# committed seed corpus:
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# The default is 60 seconds for every target. Inputs that grow coverage go to
# build-fuzz/corpus/{target} (the committed seeds in fuzz/corpus stay as they are); a failing
# input is written to build-fuzz/findings/{target}/ and the script stops with its report.
set -euo pipefail
source "$(dirname "$0")/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}" clang-14 libfuzzer-14-dev

seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(game_manifest launcher_manifest settings_file game_session torrent_metadata
             versions urls news_feed signed_documents)
fi

build="$KESTRANE_ROOT/build-fuzz"
CC=clang-14 CXX=clang++-14 configure_and_build "$build" -DKESTRANE_FUZZ=ON \
    -DKESTRANE_BUILD_TESTS=OFF

for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    findings="$build/findings/$target"
    mkdir -p "$corpus" "$findings"
    echo "fuzz: $target for ${seconds}s"
    # A private TMPDIR: the targets write their scratch files there, and it goes with the run.
    scratch="$(mktemp -d)"
    TMPDIR="$scratch" "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=4096 -max_len=1048576 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$corpus" "$KESTRANE_ROOT/fuzz/corpus/$target"
    rm -rf "$scratch"
done
