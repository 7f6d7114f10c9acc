#!/bin/sh
# The ABI of libtavocore.so.6 as the platform's package ships it is the one
# its symbols file lists (packaging/tavo-platform.symbols, also the
# package's own): dpkg-gensymbols, at its strictest, finds no symbol gone and
# none added, so an ABI change cannot ship without the file saying so.
#
#   test_symbols.sh SOURCE_DIR ARCH PLATFORM_PACKAGE
set -eu

src=$1
arch=$2
package=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-symbols-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
symbols=$src/packaging/tavo-platform.symbols

dpkg-deb -x "$package" "$work/root"
dpkg-deb -e "$package" "$work/control"
cmp -s "$symbols" "$work/control/symbols" ||
    {
        echo "FAIL: the package does not ship $symbols as its symbols file" >&2
        exit 1
    }
version=$(dpkg-deb -f "$package" Version)
# -c4: any symbol or library gone or added fails. DEB_HOST_ARCH: the
# target's objdump reads a cross build's library.
if ! DEB_HOST_ARCH=$arch dpkg-gensymbols -c4 -ptavo-platform -v"$version" \
    -e"$work/root/usr/lib/libtavocore.so.6" -I"$symbols" -O"$work/symbols" >"$work/out" 2>&1; then
    echo "FAIL: libtavocore.so.6 differs from its symbols file:" >&2
    cat "$work/out" >&2
    exit 1
fi
echo "ok: libtavocore.so.6 exports what its symbols file lists, $(grep -c '^ ' "$symbols") symbols"
