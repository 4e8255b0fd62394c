#!/usr/bin/env bash
# The REST API's node packages, kept outside the source tree:
#   swagger-ui-dist                the interactive documentation page under /api/doc (demo too)
#   @apidevtools/swagger-parser    validates the served swagger document in the tests
#   puppeteer-core                 drives Debian's chromium to check the documentation page
set -euo pipefail
source "$(dirname "$0")/../lib/npm-packages.bash"
if [ "${QF_DEPS_SET:-all}" = demo ]; then
  npm_install_missing swagger-ui-dist@5.35.0
else
  npm_install_missing swagger-ui-dist@5.35.0 @apidevtools/swagger-parser@13.1.0 puppeteer-core@25.16.0
fi
