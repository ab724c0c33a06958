#!/usr/bin/env bash
# The .deb that CPack makes from a build runs from where dpkg would put it: its executables start,
# varnel finds the brellix packed beside it, and the package asks for the libraries it links.
# Usage: tests/install/package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/varnel_*.deb)
dpkg-deb -x "$deb" "$work/root"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libcurl4 libfmt libstdc++6; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
for file in usr/bin/varnel usr/bin/brellix usr/share/man/man1/varnel.1 usr/share/man/man1/brellix.1 \
  usr/share/bash-completion/completions/varnel usr/share/zsh/site-functions/_varnel \
  usr/share/fish/vendor_completions.d/varnel.fish; do
  [ -e "$work/root/$file" ] || fail "$file is not in the package"
done

# Nothing of the build tree may be reached: only the system's own folders stay on PATH.
export PATH=/usr/bin:/bin
export HOME=$work/home VARNEL_CONFIG=$work/home/config.toml VARNEL_STATE_DIR=$work/home/state
bin=$work/root/usr/bin
[ "$("$bin/varnel" --version)" = "varnel $version" ] || fail "varnel --version: $("$bin/varnel" --version)"
[ "$("$bin/brellix" --version)" = "brellix $version" ] || fail "brellix --version: $("$bin/brellix" --version)"
"$bin/varnel" providers >"$work/providers"
cmp -s "$work/providers" <("$build/varnel" providers) || fail "varnel providers differs from the build's: $(cat "$work/providers")"
grep -q $'^deepseek\tdefault_model=' "$work/providers" || fail "varnel providers lists no deepseek"
# relay-config runs the relay executable: the packed one, found beside the packed varnel.
"$bin/varnel" relay-config --provider deepseek >"$work/relay-config" || fail "varnel relay-config failed"
grep -q '^\[model_providers\.brellix\]$' "$work/relay-config" || fail "relay-config printed: $(cat "$work/relay-config")"
echo "package: $(basename "$deb") unpacks and runs (Depends: $depends)"
