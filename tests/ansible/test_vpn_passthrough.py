#!/usr/bin/python3
"""The collection's vpn_passthrough module run by ansible-playbook against a
fleet of two emulated appliances (a router and a bridge), and two that
cannot take the switches (their platform says so; no VPN module), each
serving its API over HTTPS with a token and a self-signed certificate of its
own on a port the kernel picked.
The device list is an inventory the test writes (URL, token file,
certificate per host), so booted devices fit it too. What the playbook did
is checked on each device over its Unix socket.

    test_vpn_passthrough.py SOURCE_DIR BUILD_DIR ROOTFS
"""

import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from fleet import (ALL_ON, API, MEMBERS, ansible_env, run_playbook, switches, write_inventory,
                   write_secret)

SOURCE, BUILD, ROOTFS = sys.argv[1:4]
WEBAPI = os.path.join(BUILD, "bin", "tavo-webapi")


class Appliance:
    """One emulated appliance serving HTTPS on a port of the kernel's choice,
    with a token and a certificate of its own, in a process group of its own.
    info, if given, replaces the factory platform information file; modules,
    if given, names the only modules of the build it serves."""

    def __init__(self, work, name, role, info=None, modules=None):
        self.name = name
        self.dir = os.path.join(work, name)
        os.mkdir(self.dir, 0o700)
        self.token = secrets.token_hex(32)
        self.token_file = os.path.join(self.dir, "token")
        write_secret(self.token_file, self.token)
        self.ca = os.path.join(self.dir, "cert.pem")
        self.key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", self.key,
                        "-out", self.ca, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                       check=True, capture_output=True)
        self.socket = os.path.join(self.dir, "api.sock")
        self.out = os.path.join(self.dir, "out")
        self.start(role, self.state_options(info), self.modules_folder(modules))

    def modules_folder(self, modules):
        """The build's modules folder, or one beside a link to the build's
        libraries (the modules' run path) that holds only modules."""
        if modules is None:
            return os.path.join(BUILD, "modules")
        folder = os.path.join(self.dir, "modules")
        os.mkdir(folder)
        os.symlink(os.path.join(BUILD, "lib"), os.path.join(self.dir, "lib"))
        for module in modules:
            os.symlink(os.path.join(BUILD, "modules", module), os.path.join(folder, module))
        return folder

    def state_options(self, info):
        """The device's state folder; a platform information file of its own
        is a change the device kept, so it boots without a reset."""
        state = os.path.join(self.dir, "state")
        if info is None:
            return ["--state", state, "--fresh"]
        os.makedirs(os.path.join(state, "etc"))
        with open(os.path.join(state, "etc", "tavoinfo.conf"), "w") as f:
            f.write(info)
        return ["--state", state]

    def start(self, role, state_options, modules):
        # The listener is bound here and handed in as descriptor 3 by the
        # systemd convention, as the device's socket unit would.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        port = listener.getsockname()[1]
        fd = listener.fileno()
        command = ["sh", "-c", '[ "$0" = 3 ] || eval "exec 3<&$0 $0<&-"; exec "$@"', str(fd),
                   os.path.join(SOURCE, "device", "appliance.sh"), "--root", ROOTFS]
        command += state_options + ["--role", role, "run", "--", WEBAPI, "serve",
                                    "--modules", modules,
                                    "--socket", self.socket, "--token-file", self.token_file,
                                    "--tls-cert", self.ca, "--tls-key", self.key]
        with open(self.out, "w") as out:
            self.process = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                pass_fds=(fd,), start_new_session=True,
                env=dict(os.environ, LISTEN_FDS="1", LISTEN_FDNAMES="https"))
        listener.close()
        self.url = "https://127.0.0.1:%d" % port
        self.await_ready(port)

    def await_ready(self, port):
        ready = "https://127.0.0.1:%d (handed in)" % port
        for _ in range(600):
            with open(self.out) as f:
                if ready in f.read():
                    return
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        with open(self.out) as f:
            raise RuntimeError("%s did not start:\n%s" % (self.name, f.read()))

    def stop(self):
        """Stops the device; returns its exit status."""
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return self.process.wait()

    def call(self, method, params):
        """A request over the device's own Unix socket: its answer line, decoded."""
        run = subprocess.run([WEBAPI, "call", "--socket", self.socket, API, method,
                              json.dumps(params)], capture_output=True, text=True, timeout=120)
        return json.loads(run.stdout)

    def read(self, adapter):
        answer = self.call("get", {"adapter": adapter})
        assert answer["error_code"] == 0, answer
        return {name: answer["data"][member] for name, member in MEMBERS.items()}

    def write(self, adapter, state):
        params = {"adapter": adapter}
        params.update({MEMBERS[name]: value for name, value in state.items()})
        answer = self.call("set", params)
        assert answer == {"error_code": 0, "data": None}, answer


class Playbook(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tavo-ansible-test.")
        cls.devices = []
        cls.failing = []
        try:
            for name, role in (("router", "router"), ("bridge", "bridge")):
                cls.devices.append(Appliance(cls.work, name, role))
            # Devices that cannot take the switches: the platform says so, or
            # the VPN module is not installed.
            cls.failing.append(Appliance(cls.work, "unsupported", "router",
                                         info="support_net_topology=no\nnet_topology=router\n"))
            cls.failing.append(Appliance(cls.work, "without-module", "router",
                                         modules=["TAVO.Core.Network.Interfaces.so"]))
        except BaseException:
            cls.tearDownClass()
            raise
        cls.inventory = os.path.join(cls.work, "inventory.json")
        write_inventory(cls.inventory, cls.devices)
        cls.mixed = os.path.join(cls.work, "mixed.json")
        write_inventory(cls.mixed, [cls.devices[0]] + cls.failing)
        cls.env = ansible_env(cls.work)

    @classmethod
    def tearDownClass(cls):
        # Each service stops on SIGTERM with status 0: one that crashed or
        # reported an error of its own on the way fails the run.
        failed = []
        for device in cls.devices + cls.failing:
            status = device.stop()
            if status != 0:
                with open(device.out) as f:
                    failed.append("%s ended with status %d:\n%s" % (device.name, status,
                                                                      f.read()))
        shutil.rmtree(cls.work, ignore_errors=True)
        if failed:
            raise AssertionError("\n".join(failed))

    def playbook(self, extra, *options, inventory=None, hosts=None):
        """Runs the playbook on the inventory (the fleet unless given) whose
        hosts are hosts; returns each host's result of the task, the run's
        exit status, and its whole output."""
        inventory = inventory or self.inventory
        hosts = hosts or self.devices
        results, status, output = run_playbook(self.work, self.env, inventory, extra,
                                               *options)
        if results is None:
            self.fail("ansible-playbook printed no report:\n%s" % output)
        self.assertEqual(sorted(d.name for d in hosts), sorted(results))
        return results, status, output

    def start_from(self, adapter, state):
        for device in self.devices:
            device.write(adapter, state)
            self.assertEqual(state, device.read(adapter))

    def assert_devices(self, adapter, state):
        for device in self.devices:
            self.assertEqual(state, device.read(adapter), device.name)

    def test_sets_what_differs_and_then_nothing(self):
        # start, asked, after: the switches not asked for keep their state.
        cases = [
            (ALL_ON, {"pptp": False, "l2tp": False}, switches(False, True, False)),
            (switches(False, False, False), {"ipsec": True}, switches(False, True, False)),
            (switches(True, False, True), {"pptp": False, "ipsec": True, "l2tp": False},
             switches(False, True, False)),
            (switches(False, True, False), {"pptp": True, "ipsec": True, "l2tp": True}, ALL_ON),
        ]
        for start, asked, after in cases:
            with self.subTest(start=start, asked=asked):
                self.start_from("br-lan", start)
                extra = dict(asked, adapter="br-lan")
                results, status, output = self.playbook(extra, "-vvv")
                self.assertEqual(0, status, output)
                for name, result in results.items():
                    self.assertTrue(result["changed"], name)
                    self.assertEqual(after, result["switches"], name)
                for device in self.devices:
                    self.assertNotIn(device.token, output)
                self.assert_devices("br-lan", after)

                results, status, output = self.playbook(extra)
                self.assertEqual(0, status, output)
                for name, result in results.items():
                    self.assertFalse(result["changed"], name)
                    self.assertEqual(after, result["switches"], name)
                self.assert_devices("br-lan", after)

    def test_check_mode_and_diff(self):
        before = switches(True, False, True)
        asked = {"pptp": False, "ipsec": True}
        after = switches(False, True, True)
        for options in (["--check", "--diff"], ["--diff"]):
            with self.subTest(options=options):
                self.start_from("br-lan", before)
                results, status, output = self.playbook(dict(asked, adapter="br-lan"), *options)
                self.assertEqual(0, status, output)
                for name, result in results.items():
                    self.assertTrue(result["changed"], name)
                    self.assertEqual(after, result["switches"], name)
                    self.assertEqual({"before": before, "after": after}, result["diff"], name)
                self.assert_devices("br-lan", before if "--check" in options else after)

    def test_failures_name_their_cause(self):
        wrong = secrets.token_hex(32)
        wrong_token = os.path.join(self.work, "wrong-token")
        write_secret(wrong_token, wrong)
        # A token that is no header word; the HTTP library's error would
        # show its pieces.
        halves = [secrets.token_hex(16), secrets.token_hex(16)]
        split_token = os.path.join(self.work, "split-token")
        write_secret(split_token, "\n".join(halves))
        hidden = [wrong] + halves + [device.token for device in self.devices]
        # extra vars, the device's error code (None: it answered none), and
        # what the message says.
        cases = [
            ({"tavo_token_file": wrong_token}, -10, "error -10: no or a wrong bearer token"),
            ({"tavo_token_file": split_token}, None, "token must be 16 to 4096 visible ASCII"),
            ({"adapter": "eth9"}, 4311, "error 4311: the device has no interface of that name"),
            # The system's CAs, then another device's certificate of the same names.
            ({"tavo_ca": ""}, None, "CERTIFICATE_VERIFY_FAILED"),
            ({"tavo_ca": self.failing[0].ca}, None, "CERTIFICATE_VERIFY_FAILED"),
            ({"tavo_url": "http://127.0.0.1:1"}, None, "url must be https://HOST[:PORT]"),
        ]
        for extra, code, message in cases:
            with self.subTest(extra=extra):
                self.start_from("br-lan", ALL_ON)
                asked = dict({"adapter": "br-lan", "pptp": False}, **extra)
                results, status, output = self.playbook(asked, "-vvv")
                self.assertEqual(2, status, output)
                for name, result in results.items():
                    self.assertTrue(result.get("failed"), name)
                    self.assertIn(message, result["msg"], name)
                    self.assertEqual(code, result.get("error_code"), name)
                for secret in hidden:
                    self.assertNotIn(secret, output)
                self.assert_devices("br-lan", ALL_ON)

    def test_failing_devices_leave_the_others_done(self):
        router = self.devices[0]
        router.write("wan", ALL_ON)
        results, status, output = self.playbook({"adapter": "wan", "ipsec": False},
                                                inventory=self.mixed,
                                                hosts=[router] + self.failing)
        self.assertEqual(2, status, output)
        self.assertTrue(results[router.name]["changed"])
        self.assertEqual(switches(True, False, True), router.read("wan"))
        # Each failing device: its error code and what the message says.
        expected = [
            (5903, "error 5903: VPN passthrough is not supported on this device"),
            (-3, "error -3: the device has no such API"),
        ]
        for device, (code, message) in zip(self.failing, expected):
            with self.subTest(device=device.name):
                result = results[device.name]
                self.assertTrue(result.get("failed"))
                self.assertEqual(code, result.get("error_code"))
                self.assertIn(message, result["msg"])

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
