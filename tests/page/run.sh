#!/bin/sh
# The management page's browser tests: page.test.mjs under Node's test
# runner, inside an emulated appliance of its own (a PID namespace too, so
# that the service and the browser end with it, whatever the test did).
#
#   run.sh SOURCE_DIR ROOTFS MODULES_DIR TAVO_WEBAPI
#
# Exit status 77 (a skip) when node or chromium is not installed, and only
# then; a missing playwright-core or axe-core fails (./tavo setup installs it).
set -eu

[ $# -eq 4 ] || {
    printf 'usage: %s SOURCE_DIR ROOTFS MODULES_DIR TAVO_WEBAPI\n' "$0" >&2
    exit 2
}
src=$1
skip() {
    printf 'SKIP: %s; ./tavo setup installs it\n' "$1"
    exit 77
}
command -v node >/dev/null 2>&1 || skip "node is not installed"
chromium=$(command -v chromium) || skip "chromium is not installed"
for package in playwright-core axe-core; do
    if [ ! -f "$src/node_modules/$package/package.json" ]; then
        printf 'FAIL: %s is not installed in %s (./tavo setup runs npm ci)\n' "$package" "$src" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-page-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
"$src/device/appliance.sh" --root "$2" --state "$work/state" run -- \
    env TMPDIR="$work" PAGE_TEST_WORK="$work" PAGE_TEST_MODULES="$3" PAGE_TEST_WEBAPI="$4" \
    PAGE_TEST_CHROMIUM="$chromium" PAGE_TEST_AXE="$src/node_modules/axe-core/axe.min.js" \
    node --test --test-reporter=tap "$src/tests/page/page.test.mjs" || status=$?
exit "$status"
