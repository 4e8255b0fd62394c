#!/usr/bin/env bash
# The REST API's node packages, kept outside the source tree:
#   swagger-ui-dist                the interactive documentation page under /api/doc
#   @apidevtools/swagger-parser    validates the served swagger document in the tests
#   puppeteer-core                 drives Debian's chromium to check the documentation page
# Folder: $QF_NPM_DIR, else ~/.cache/quillfen/npm. Returns at once when all are there.
set -euo pipefail

dir="${QF_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quillfen/npm}"
wanted=(swagger-ui-dist@5.35.0 @apidevtools/swagger-parser@13.1.0 puppeteer-core@25.16.0)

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

echo "install-deps: npm packages ${missing[*]} into $dir"
mkdir -p "$dir"
[ -f "$dir/package.json" ] || echo '{"name": "quillfen-test-tools", "private": true}' >"$dir/package.json"
# puppeteer-core never downloads a browser of its own; the tests use Debian's chromium.
PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund --silent "${missing[@]}"
