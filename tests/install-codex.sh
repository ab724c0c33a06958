#!/usr/bin/env bash
# Installs the pinned Codex CLI into the test cache and prints the path of its `codex` executable.
# Exits 77 (skip) when the npm registry cannot be reached or npm is missing.
set -euo pipefail
version=$(cat "$(dirname "$0")/../scripts/codex-version")
cache=${VARNEL_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnel-tests}
dir=$cache/codex-$version
bin=$dir/node_modules/.bin/codex
if [ ! -x "$bin" ]; then
  command -v npm >/dev/null || { echo "npm not installed" >&2; exit 77; }
  mkdir -p "$dir"
  # One installer at a time: test processes may ask for Codex concurrently.
  exec 9>"$cache/codex-$version.lock"
  flock 9
  if [ ! -x "$bin" ]; then
    if ! timeout 300 npm install --no-audit --no-fund --prefix "$dir" "@openai/codex@$version" >"$dir.log" 2>&1; then
      echo "npm install @openai/codex@$version failed (see $dir.log)" >&2
      exit 77
    fi
  fi
fi
echo "$bin"
