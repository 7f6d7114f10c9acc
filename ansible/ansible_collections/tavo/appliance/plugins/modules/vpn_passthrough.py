#!/usr/bin/python
# -*- coding: utf-8 -*-
"""Sets the VPN passthrough switches of one interface of a Tavo appliance."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: vpn_passthrough
short_description: Set an appliance interface's VPN passthrough switches
description:
  - Reads the PPTP, IPsec and L2TP passthrough switches of one interface of a
    Tavo appliance through its HTTPS web API and sets those that differ from
    the ones asked for. Switches left unspecified keep their current state.
  - "Runs on the controller (C(connection: local)); the device is reached at
    C(url) with its bearer token."
  - The read and the update are two requests; an update made by someone else
    between them is overwritten for the switches not given here too.
version_added: "1.0.0"
options:
  url:
    description:
      - Base address of the device's web API, C(https://HOST[:PORT]); the
        module posts to C(/api) under it.
      - Only C(https) is accepted, since the token travels with every request.
    type: str
    required: true
  token:
    description:
      - The device's bearer token (C(/var/lib/tavo-webapi/token) on the device).
    type: str
    required: true
  adapter:
    description:
      - Name of the interface, as the device lists it (for example C(br-lan), C(wan)).
    type: str
    required: true
  pptp:
    description:
      - Whether new PPTP connections (TCP 1723 and GRE) entering on C(adapter) pass.
      - Left as it is when not given.
    type: bool
  ipsec:
    description:
      - Whether new IPsec connections (UDP 500 and 4500, ESP, AH) entering on C(adapter) pass.
      - Left as it is when not given.
    type: bool
  l2tp:
    description:
      - Whether new L2TP connections (UDP 1701) entering on C(adapter) pass.
      - Left as it is when not given.
    type: bool
  validate_certs:
    description:
      - Whether the device's certificate is verified. Leave it on and give the
        device's self-signed certificate as C(ca_path).
    type: bool
    default: true
  ca_path:
    description:
      - A PEM file of the certificates to trust for the device, such as the
        device's own self-signed certificate.
    type: path
  timeout:
    description:
      - Seconds each request may take.
    type: int
    default: 30
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
author:
  - Tavo appliance developers
"""

EXAMPLES = r"""
- name: Block inbound PPTP and L2TP on the WAN side, keep IPsec as it is
  tavo.appliance.vpn_passthrough:
    url: "https://{{ ansible_host }}"
    token: "{{ appliance_token }}"
    ca_path: "certs/{{ inventory_hostname }}.pem"
    adapter: wan
    pptp: false
    l2tp: false

- name: Let every VPN protocol out of the LAN
  tavo.appliance.vpn_passthrough:
    url: https://192.0.2.1:443
    token: "{{ lookup('file', 'tokens/gateway1') }}"
    ca_path: certs/gateway1.pem
    adapter: br-lan
    pptp: true
    ipsec: true
    l2tp: true
"""

RETURN = r"""
switches:
  description: The interface's switches after the run (as they would be, in check mode).
  returned: success
  type: dict
  sample: {"pptp": false, "ipsec": true, "l2tp": false}
diff:
  description: The switches before and after, in diff mode.
  returned: success, in diff mode
  type: dict
  sample: {"before": {"pptp": true, "ipsec": true, "l2tp": true},
           "after": {"pptp": false, "ipsec": true, "l2tp": false}}
error_code:
  description: The device's error code of the request that failed.
  returned: failure, when the device answered one
  type: int
  sample: 4311
"""

import json
import re

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.six.moves.http_client import HTTPException
from ansible.module_utils.six.moves.urllib.error import HTTPError, URLError
from ansible.module_utils.six.moves.urllib.parse import urlparse
from ansible.module_utils.urls import open_url

API = "TAVO.Core.Security.VPNPassthrough"
# The device's token syntax.
TOKEN = re.compile(r"\A[\x21-\x7e]{16,4096}\Z")

# The module's switch names and the device's members for them.
SWITCHES = (
    ("pptp", "pptp_passthrough_enable"),
    ("ipsec", "ipsec_passthrough_enable"),
    ("l2tp", "l2tp_passthrough_enable"),
)

# What the device's error codes mean: the VPN module's own and the web-API
# host's (negative).
MEANINGS = {
    114: "a required parameter is missing or has the wrong type",
    4311: "the device has no interface of that name",
    5901: "internal failure on the device (platform file, NAT dump, interface list, "
          "settings write, firewall apply or rename)",
    5902: "the settings rename failed after the firewall script ran, and restoring "
          "the rules failed too",
    5903: "VPN passthrough is not supported on this device as it stands "
          "(topology, role, no nat table or no DNAT rule)",
    -1: "the request is not valid JSON",
    -2: "the request is not a valid API envelope",
    -3: "the device has no such API",
    -4: "the device has no such version of the API",
    -5: "the device has no such method",
    -6: "the device's module answered nothing",
    -7: "the device's module answered twice",
    -8: "the device's module failed (threw)",
    -9: "the device's module answered an invalid error code",
    -10: "no or a wrong bearer token",
    -11: "HTTP method not allowed",
    -12: "request body too large",
    -13: "request is not application/json",
    -14: "no such path on the device",
    -15: "the device could not lock the API; the request did not run",
    -16: "the device's service is stopping",
    -17: "too many connections from this address",
    -18: "malformed request head",
    -19: "unsupported Transfer-Encoding",
    -20: "request head too large",
    -21: "unsupported HTTP version",
    -22: "the request did not arrive whole in time",
    -23: "the token's role may not call this method",
    -24: "too many wrong tokens from this address; try again later",
}


class DeviceError(Exception):
    """A request the device refused or did not answer; code is its error code if any."""

    def __init__(self, message, code=None):
        super(DeviceError, self).__init__(message)
        self.code = code


def api_url(base):
    """The API's address under base, which must be an https URL."""
    parts = urlparse(base)
    if parts.scheme != "https" or not parts.netloc:
        raise DeviceError("url must be https://HOST[:PORT]")
    if parts.query or parts.fragment or parts.username or parts.password:
        raise DeviceError("url takes no query, fragment, user name or password")
    return base.rstrip("/") + "/api"


def describe(answer, status):
    """The failure an answer (a decoded object or None) and its HTTP status stand for."""
    code = answer.get("error_code") if isinstance(answer, dict) else None
    if not isinstance(code, int) or isinstance(code, bool):
        return DeviceError("the device answered HTTP %s without an error code" % status)
    meaning = MEANINGS.get(code, "unknown error")
    detail = answer.get("error")
    if isinstance(detail, str) and detail:
        meaning = "%s (%s)" % (meaning, detail)
    return DeviceError("error %d: %s" % (code, meaning), code)


def decode(body):
    try:
        return json.loads(body.decode("utf-8"))
    except ValueError:
        return None


def call(module, method, params):
    """One API request; returns its data or raises DeviceError."""
    p = module.params
    url = api_url(p["url"])
    envelope = {"api": API, "version": 1, "method": method, "params": params}
    headers = {"Authorization": "Bearer " + p["token"], "Content-Type": "application/json"}
    try:
        # No redirect (the token would follow it) and no ~/.netrc (it would
        # replace the bearer token).
        response = open_url(url, data=json.dumps(envelope), headers=headers,
                            method="POST", timeout=p["timeout"],
                            validate_certs=p["validate_certs"], ca_path=p["ca_path"],
                            follow_redirects="none", use_netrc=False)
        status, body = response.getcode(), response.read()
    except HTTPError as e:
        status, body = e.code, e.read() if e.fp is not None else b""
    except URLError as e:
        raise DeviceError("cannot reach %s: %s" % (p["url"], e.reason))
    except (HTTPException, OSError, ValueError) as e:
        raise DeviceError("cannot reach %s: %s" % (p["url"], e))
    answer = decode(body)
    if status != 200 or not isinstance(answer, dict) or answer.get("error_code") != 0:
        raise describe(answer, status)
    return answer.get("data")


def read_switches(module):
    data = call(module, "get", {"adapter": module.params["adapter"]})
    if not isinstance(data, dict):
        raise DeviceError("the device answered no switches")
    switches = {}
    for name, member in SWITCHES:
        if not isinstance(data.get(member), bool):
            raise DeviceError("the device's answer lacks %s" % member)
        switches[name] = data[member]
    return switches


def write_switches(module, switches):
    params = {"adapter": module.params["adapter"]}
    for name, member in SWITCHES:
        params[member] = switches[name]
    call(module, "set", params)


def check_params(params):
    """Refuses what would fail on the way out: a token that is not one header
    word would surface, in pieces, in the HTTP library's error."""
    if not TOKEN.match(params["token"]):
        raise DeviceError("token must be 16 to 4096 visible ASCII characters without spaces")
    if params["timeout"] <= 0:
        raise DeviceError("timeout must be a positive number of seconds")
    api_url(params["url"])


def run(module):
    check_params(module.params)
    if not module.params["validate_certs"]:
        module.warn("the device's certificate is not verified: anyone on the path can take "
                    "the token; pass the device's certificate as ca_path instead")
    before = read_switches(module)
    after = dict(before)
    for name, _ in SWITCHES:
        if module.params[name] is not None:
            after[name] = module.params[name]
    changed = after != before
    if changed and not module.check_mode:
        write_switches(module, after)
    result = {"changed": changed, "switches": after}
    if module._diff:
        result["diff"] = {"before": before, "after": after}
    return result


def main():
    module = AnsibleModule(
        argument_spec=dict(
            url=dict(type="str", required=True),
            token=dict(type="str", required=True, no_log=True),
            adapter=dict(type="str", required=True),
            pptp=dict(type="bool"),
            ipsec=dict(type="bool"),
            l2tp=dict(type="bool"),
            validate_certs=dict(type="bool", default=True),
            ca_path=dict(type="path"),
            timeout=dict(type="int", default=30),
        ),
        supports_check_mode=True,
    )
    try:
        module.exit_json(**run(module))
    except DeviceError as e:
        failure = {"msg": "%s on %s: %s" % (API, module.params["adapter"], e)}
        if e.code is not None:
            failure["error_code"] = e.code
        module.fail_json(**failure)


if __name__ == "__main__":
    main()
