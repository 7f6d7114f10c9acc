#!/bin/sh
# Firewall security: the per-interface settings files as iptables and
# ip6tables rules for VPN passthrough (start|restart|stop|status). The work
# is the program's; this is the path the platform runs.
prog=/usr/lib/tavo/iptables_security
[ -x "$prog" ] && exec "$prog" "$@"
msg="the rule set could not be built: $prog ended with status 127"
printf 'iptables_security.sh: %s\n' "$msg" >&2
logger -p daemon.err -t iptables_security.sh -- "$msg" 2>/dev/null
exit 3
