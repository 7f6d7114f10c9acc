#!/bin/sh
# The power-cut test's loop of updates through the API, until it is killed:
# br-lan and wan in turn, random switches. For each, it appends to
# WORK/updates a line "sent ID ADAPTER PPTP IPSEC L2TP" (yes or no) before
# the request and "done ID" once the API answered it as done; IDs are
# PREFIX.N.
#
#   update_loop.sh SOURCE_DIR WORK PORT PREFIX
set -eu
work=$2
port=$3
prefix=$4
. "$1/tests/support/checks.sh"
. "$1/tests/machine/machine.sh"
n=0
while :; do
    n=$((n + 1))
    if [ $((n % 2)) = 0 ]; then adapter=wan; else adapter=br-lan; fi
    p=$(yes_or_no) i=$(yes_or_no) l=$(yes_or_no)
    echo "sent $prefix.$n $adapter $p $i $l" >>"$work/updates"
    answer=$(api TAVO.Core.Security.VPNPassthrough set "$(set_params "$adapter" "$p" "$i" "$l")" \
        2>/dev/null) || continue
    [ "$answer" != '{"error_code":0,"data":null}' ] || echo "done $prefix.$n" >>"$work/updates"
done
