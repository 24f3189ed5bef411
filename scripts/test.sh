#!/usr/bin/env bash
# Sets up the machine, builds Tarvik and runs every test. With TARVIK_SANITIZE=1 the tests are
# built with AddressSanitizer and UndefinedBehaviorSanitizer in a build folder of their own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup-deps.sh
# The end-to-end tests fetch real posts from a local news server.
bash scripts/start-inn.sh
export TARVIK_REQUIRE_INN=1
# One PostgreSQL server for the whole run; the index service's tests make a database each on it.
postgres_dir=$(mktemp -d /tmp/tarvik-test-postgres-XXXXXX)
trap 'bash scripts/start-test-postgres.sh --stop "$postgres_dir"; rm -rf "$postgres_dir"' EXIT
TARVIK_TEST_POSTGRES=$(bash scripts/start-test-postgres.sh "$postgres_dir")
export TARVIK_TEST_POSTGRES TARVIK_REQUIRE_POSTGRES=1

build_dir=${TARVIK_BUILD_DIR:-build}
sanitize=OFF
if [ "${TARVIK_SANITIZE:-0}" = 1 ]; then
  build_dir=${TARVIK_BUILD_DIR:-build-sanitize}
  sanitize=ON
fi

# Compiler results are kept between runs: paths are taken relative to the checkout, so another
# clone of the same sources (a CI run) reuses what an earlier build compiled.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=$sanitize \
  -DTARVIK_BUILD_BENCH=$([ $sanitize = ON ] && echo OFF || echo ON) -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake --build "$build_dir" -j "$(nproc)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
