#!/usr/bin/env bash
# The JSON-RPC tests' node client, kept outside the source tree:
#   jayson   a JSON-RPC 2.0 client over HTTP
# Folder: $QF_NPM_DIR, else ~/.cache/quillfen/npm. Returns at once when it is there.
set -euo pipefail

dir="${QF_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quillfen/npm}"
wanted=(jayson@5.0.0)

missing=()
for spec in "${wanted[@]}"; do
  name="${spec%@*}"
  version="${spec##*@}"
  manifest="$dir/node_modules/$name/package.json"
  if [ ! -f "$manifest" ] || ! grep -q "\"version\": *\"$version\"" "$manifest"; then
    missing+=("$spec")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v npm >/dev/null; then
  echo "install-deps: npm is needed for ${missing[*]}; install Node.js with npm first" >&2
  exit 1
fi
echo "install-deps: npm packages ${missing[*]} into $dir"
mkdir -p "$dir"
[ -f "$dir/package.json" ] || echo '{"name": "quillfen-test-tools", "private": true}' >"$dir/package.json"
npm install --prefix "$dir" --no-audit --no-fund --silent "${missing[@]}"
