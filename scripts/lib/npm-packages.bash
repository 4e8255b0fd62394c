# Sourced by the npm steps in scripts/deps: installs node packages outside the source tree.
# Folder: $QF_NPM_DIR, else ~/.cache/quillfen/npm.

npm_packages_dir="${QF_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quillfen/npm}"

# npm_install_missing name@version...: installs those not there at that version; returns at
# once when all are there. Never downloads a browser (the tests use Debian's chromium).
npm_install_missing() {
  local dir="$npm_packages_dir" spec name version manifest
  local missing=()
  for spec in "$@"; do
    name="${spec%@*}"
    version="${spec##*@}"
    manifest="$dir/node_modules/$name/package.json"
    if [ ! -f "$manifest" ] || ! grep -q "\"version\": *\"$version\"" "$manifest"; then
      missing+=("$spec")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  if ! command -v npm >/dev/null; then
    echo "install-deps: npm is needed for ${missing[*]}; install Node.js with npm first" >&2
    return 1
  fi
  echo "install-deps: npm packages ${missing[*]} into $dir"
  mkdir -p "$dir"
  [ -f "$dir/package.json" ] ||
    echo '{"name": "quillfen-test-tools", "private": true}' >"$dir/package.json"
  PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund --silent "${missing[@]}"
}
