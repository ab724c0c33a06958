#!/usr/bin/env bash
# The installed completion scripts, each in its own shell, offer varnel's commands, the options of
# a command, the built-in providers and the saved profiles (read from the installed varnel).
# Usage: tests/install/completions.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
share=$work/prefix/share
export PATH=$work/prefix/bin:/usr/bin:/bin
export HOME=$work/home VARNEL_CONFIG=$work/home/config.toml VARNEL_STATE_DIR=$work/home/state
mkdir -p "$HOME"
varnel team-llm config --provider custom --upstream https://llm.example.com/v1 --api-key-env TEAM_KEY \
  --model vendor/model >/dev/null

bash_complete() {
  bash --norc --noprofile -c '
    source "$1"; shift
    complete -p varnel >/dev/null || { echo "no completion registered for varnel" >&2; exit 1; }
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _varnel varnel
    printf "%s\n" "${COMPREPLY[@]}"' bash "$share/bash-completion/completions/varnel" "$@"
}
zsh_complete() {
  "$here/zsh-complete" "$share/zsh/site-functions" "$*"
}
fish_complete() {
  # Completions are loaded from the installed folder, as fish does for vendor completions.
  fish --no-config -c 'set -p fish_complete_path $argv[1]; complete -C $argv[2]' \
    "$share/fish/vendor_completions.d" "$*" | cut -f1
}

passed=0 failed=0
expect() {  # SHELL WANTED WORD...
  local shell=$1 wanted=$2
  shift 2
  local offered
  offered=$("${shell}_complete" "$@" 2>&1) || true
  if grep -qxF -- "$wanted" <<<"$offered"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "completions: $shell completing '$*' did not offer $wanted; it offered:" >&2
    sed 's/^/    /' <<<"$offered" >&2
  fi
}
for shell in bash zsh fish; do
  # scripts/setup installs all three on Debian; elsewhere a shell may be missing.
  command -v $shell >/dev/null || { echo "completions: $shell not installed, skipped" >&2; continue; }
  expect $shell deepseek varnel dee
  expect $shell --provider varnel run --pro
  expect $shell team-llm varnel tea
  expect $shell doctor varnel doc
  expect $shell team-llm varnel doctor tea
  expect $shell --no-start-relay varnel team-llm --no-st
  expect $shell --reset varnel team-llm config --re
  expect $shell danger-full-access varnel run --sandbox dan
  expect $shell status varnel relay st
  expect $shell --json varnel relay status --js
  expect $shell models varnel mod
  expect $shell usage varnel usa
  expect $shell --refresh varnel models --ref
  expect $shell team-llm varnel models tea
  expect $shell --since varnel usage --sin
  expect $shell session varnel usage --by ses
  expect $shell --chart varnel usage --cha
  expect $shell --cost varnel usage --chart --co
  expect $shell team-llm varnel usage tea
  expect $shell --price-cached-input varnel team-llm config --price-c
done
echo "completions: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
