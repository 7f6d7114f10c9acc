#!/usr/bin/python3
"""The collection's playbook against a fleet of two booted machines: two
images under qemu-system at once, each with its own disk, namespaces and
forwarded port, in an inventory of their URLs, tokens and certificates as
the devices made them at their first start. The first run changes both,
which the API of each then answers; a second run changes nothing on either.
Both machines are powered off whatever happens; a machine that will not go
is killed.

    test_fleet.py SOURCE_DIR IMAGE_DIR QGA WORK_PARENT

Exits 77 (skipped) when qemu-system-aarch64 is missing.
"""

import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SOURCE, IMAGE, QGA, WORK_PARENT = sys.argv[1:5]
sys.path.insert(0, os.path.join(SOURCE, "tests", "ansible"))
from fleet import (ALL_ON, API, MEMBERS, ansible_env, run_playbook, switches,  # noqa: E402
                   write_inventory, write_secret)

BOOT = os.path.join(SOURCE, "device", "image", "boot.sh")
# A boot under TCG, two at once, and the first start of the service.
BOOT_SECONDS = 600


class Machine:
    """One booted image, its instance (disk, console, agent socket) in a
    folder of the test's, its forward on a port of the kernel's choice."""

    def __init__(self, work, name):
        self.name = name
        self.dir = os.path.join(work, name)
        os.mkdir(self.dir, 0o700)
        self.out = os.path.join(self.dir, "boot.out")
        self.token_file = os.path.join(self.dir, "token")
        self.ca = os.path.join(self.dir, "cert.pem")
        self.env = dict(os.environ, TAVO_QGA=QGA)
        with open(self.out, "w") as out:
            self.process = subprocess.Popen(
                ["sh", BOOT, "up", IMAGE, self.dir, "--quiet", "--fresh"],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True, env=self.env)
        self.url = None

    def booted(self):
        with open(self.out) as f:
            if "tavo-boot: ready\n" in f.read():
                with open(os.path.join(self.dir, "port")) as p:
                    self.url = "https://127.0.0.1:%d" % int(p.read())
                return True
        if self.process.poll() is not None:
            raise AssertionError("%s did not boot:\n%s" % (self.name, self.console()))
        return False

    def console(self):
        text = open(self.out).read()
        try:
            with open(os.path.join(self.dir, "console.log"), errors="replace") as f:
                text += "--- console, last lines\n" + "".join(f.readlines()[-40:])
        except OSError:
            pass
        return text

    def agent_cat(self, path):
        """A file of the device, read through the guest agent; None while it
        is not there."""
        run = subprocess.run(["sh", BOOT, "agent", self.dir, "exec", "/bin/cat", path],
                             capture_output=True, text=True, timeout=120, env=self.env)
        return run.stdout if run.returncode == 0 and run.stdout else None

    def start_service(self):
        """The first connection starts the service, whose first start makes
        the token and the certificate; both are kept in files of the test's."""
        unverified = ssl._create_unverified_context()
        until(lambda: urlopen(self.url + "/", context=unverified), "%s: no page" % self.name)
        token = until(lambda: self.agent_cat("/var/lib/tavo-webapi/token"),
                      "%s: no token" % self.name)
        self.token = token.strip()
        write_secret(self.token_file, self.token)
        write_secret(self.ca, self.agent_cat("/var/lib/tavo-webapi/tls/cert.pem"))

    def read(self, adapter):
        """The switches of adapter, as the API answers over the forward with
        the device's certificate verified."""
        body = json.dumps({"api": API, "method": "get", "params": {"adapter": adapter}})
        request = urllib.request.Request(
            self.url + "/api", data=body.encode(), method="POST",
            headers={"Authorization": "Bearer " + self.token,
                     "Content-Type": "application/json"})
        context = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen(request, context=context, timeout=60) as answer:
            answer = json.load(answer)
        assert answer["error_code"] == 0, (self.name, answer)
        return {name: answer["data"][member] for name, member in MEMBERS.items()}

    def stop(self):
        """A clean power-off; qemu killed when it does not come."""
        subprocess.run(["sh", BOOT, "stop", self.dir], capture_output=True, timeout=60,
                       env=self.env)
        try:
            self.process.wait(120)
        except subprocess.TimeoutExpired:
            try:
                with open(os.path.join(self.dir, "qemu.pid")) as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def urlopen(url, context):
    try:
        with urllib.request.urlopen(url, context=context, timeout=30):
            return True
    except OSError:
        return False


def until(probe, what, seconds=BOOT_SECONDS):
    deadline = time.monotonic() + seconds
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(what() if callable(what) else what)
        time.sleep(0.5)


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK_PARENT, exist_ok=True)
        cls.work = tempfile.mkdtemp(prefix="fleet.", dir=WORK_PARENT)
        cls.machines = []
        try:
            for name in ("north", "south"):
                cls.machines.append(Machine(cls.work, name))
            started = time.monotonic()
            for machine in cls.machines:
                until(machine.booted,
                      lambda m=machine: "%s did not boot:\n%s" % (m.name, m.console()))
            print("both booted: %d s" % (time.monotonic() - started), flush=True)
            for machine in cls.machines:
                machine.start_service()
        except BaseException:
            cls.tearDownClass()
            raise
        cls.inventory = os.path.join(cls.work, "inventory.json")
        write_inventory(cls.inventory, cls.machines)
        cls.env = ansible_env(cls.work)

    @classmethod
    def tearDownClass(cls):
        for machine in cls.machines:
            machine.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def playbook(self, extra):
        results, status, output = run_playbook(self.work, self.env, self.inventory, extra)
        self.assertIsNotNone(results, output)
        self.assertEqual(0, status, output)
        self.assertEqual(sorted(m.name for m in self.machines), sorted(results))
        for machine in self.machines:
            self.assertNotIn(machine.token, output)
        return results

    def test_one_run_sets_both_and_the_next_nothing(self):
        ports = {machine.url for machine in self.machines}
        self.assertEqual(len(self.machines), len(ports))
        for machine in self.machines:
            self.assertEqual(ALL_ON, machine.read("wan"), machine.name)
        asked = {"adapter": "wan", "pptp": False, "l2tp": False}
        after = switches(False, True, False)
        for changed in (True, False):
            with self.subTest(run="first" if changed else "second"):
                results = self.playbook(asked)
                for machine in self.machines:
                    result = results[machine.name]
                    self.assertEqual(changed, result["changed"], machine.name)
                    self.assertEqual(after, result["switches"], machine.name)
                    self.assertEqual(after, machine.read("wan"), machine.name)
                    self.assertEqual(ALL_ON, machine.read("br-lan"), machine.name)


if __name__ == "__main__":
    if shutil.which("qemu-system-aarch64") is None:
        print("SKIP: qemu-system-aarch64 is missing (./tavo setup installs qemu-system-arm)")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
