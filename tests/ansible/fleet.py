"""What the playbook tests share: the inventory of a fleet, the playbook that
sets the switches, and one run of it, whatever the devices are (emulated
appliances or booted machines). A device is anything with a name, a url, a
token_file and a ca."""

import json
import os
import secrets
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOK = os.path.join(HERE, "switches.yml")
COLLECTIONS = os.path.join(HERE, "..", "..", "ansible")
API = "TAVO.Core.Security.VPNPassthrough"
# The module's option of each switch, and the API's member.
MEMBERS = {"pptp": "pptp_passthrough_enable", "ipsec": "ipsec_passthrough_enable",
           "l2tp": "l2tp_passthrough_enable"}


def switches(pptp, ipsec, l2tp):
    return {"pptp": pptp, "ipsec": ipsec, "l2tp": l2tp}


ALL_ON = switches(True, True, True)


def write_secret(path, text):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(text)


def write_inventory(path, devices):
    """The fleet as ansible sees it: one host per device, its URL, token file
    and certificate."""
    hosts = {d.name: {"tavo_url": d.url, "tavo_token_file": d.token_file, "tavo_ca": d.ca,
                      "ansible_python_interpreter": "{{ ansible_playbook_python }}"}
             for d in devices}
    with open(path, "w") as f:
        json.dump({"all": {"children": {"appliances": {"hosts": hosts}}}}, f)


def ansible_env(work):
    """An environment whose ansible keeps its files in work, reads no
    configuration of the user's, reaches the devices without a proxy and
    reports in JSON."""
    config = os.path.join(work, "ansible.cfg")
    open(config, "w").close()
    # A ~/.netrc entry for the devices' address must not take the bearer
    # token's place.
    netrc = os.path.join(work, "netrc")
    write_secret(netrc, "machine 127.0.0.1 login admin password %s\n" % secrets.token_hex(8))
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("ANSIBLE_")}
    env.update(ANSIBLE_CONFIG=config, ANSIBLE_HOME=os.path.join(work, "home"),
               ANSIBLE_LOCAL_TEMP=os.path.join(work, "tmp"),
               # connection: local runs the module's files here too.
               ANSIBLE_REMOTE_TEMP=os.path.join(work, "remote-tmp"),
               ANSIBLE_COLLECTIONS_PATH=os.path.abspath(COLLECTIONS),
               ANSIBLE_STDOUT_CALLBACK="json", ANSIBLE_NOCOLOR="1",
               ANSIBLE_RETRY_FILES_ENABLED="0", NETRC=netrc)
    return env


def run_playbook(work, env, inventory, extra, *options):
    """Runs the playbook on the inventory with the JSON extra vars; returns
    each host's result of its task (None when the run printed no report),
    the run's exit status, and its whole output."""
    run = subprocess.run(["ansible-playbook", "-i", inventory, PLAYBOOK,
                          "-e", json.dumps(extra)] + list(options),
                         cwd=work, env=env, capture_output=True, text=True, timeout=300)
    output = run.stdout + run.stderr
    # The report is the last object that opens at the start of a line;
    # verbose runs print their lines before it.
    lines = run.stdout.splitlines(keepends=True)
    opening = [i for i, line in enumerate(lines) if line.rstrip("\n") == "{"]
    try:
        report = json.loads("".join(lines[opening[-1]:]))
    except (IndexError, ValueError):
        return None, run.returncode, output
    return report["plays"][0]["tasks"][0]["hosts"], run.returncode, output
