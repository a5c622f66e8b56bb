"""The kernel-pool server stand-in (testing/poolserver) driven through the
link library by ks_pooldriver: the pool dialogue (requests with no end of
packet), the bridge replies, kernels kept per id, the console's side of the
dialogue and its test commands, dying after each step, and its end."""
import os
import shutil
import sys
import tempfile
import time
import unittest

from kstest import BUILD_DIR, SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "poolserver"))
from poolserver_harness import Driver, PoolServer  # noqa: E402

SERVER = os.path.join(BUILD_DIR, "testing", "poolserver", "ks_poolserver")

INPUT_PACKET, TEXT, RETURN, RETURN_TEXT, MESSAGE, MENU = 1, 2, 3, 4, 5, 6
INPUT_NAME, OUTPUT_NAME, RETURN_EXPRESSION, INPUT_STRING = 8, 9, 16, 21


@unittest.skipUnless(os.access(SERVER, os.X_OK), "ks_poolserver not built")
class PoolServerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ks-pool-")
        # Registered first, so it runs last: after the servers that log here.
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def server(self, *args):
        server = PoolServer(BUILD_DIR, self.folder, *args)
        self.addCleanup(server.close)
        self.assertIsNotNone(server.port)
        return server

    def driver(self, server=None, bridge=None):
        """A driver, connected and bridged when a server is given."""
        driver = Driver(BUILD_DIR)
        self.addCleanup(driver.close)
        if server is not None:
            self.assertEqual(driver.run("connect " + server.address), ["OK"])
            reply = driver.run("bridge" if bridge is None else "bridge " + bridge)
            self.assertIsNotNone(Driver.reply(reply), reply)
            self.assertEqual(driver.run("skip"), ["OK"])
        return driver

    def test_information_and_bridge_replies(self):
        pools = b'{"result":{"Pools":{"A":{"KernelPath":"/k\\u00e9","KeepAlive":false}}}}'
        path = os.path.join(self.folder, "pools.json")
        with open(path, "wb") as f:
            f.write(pools)
        cases = [  # (options, expected reply: a function of the kernel id, or bytes)
            (("--bridge", "id"), lambda k: k),
            (("--bridge", "json"), lambda k: b'{"result":"' + k + b'"}'),
            (("--bridge", "refuse"), lambda k: b'{"status":"No kernel is available in the pool"}'),
            (("--bridge", "raw", "--reply", r"ab\r\ncd"), lambda k: b"ab\r\ncd"),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                server = self.server("--pools", path, *options)
                driver = self.driver()
                self.assertEqual(driver.run("connect " + server.address), ["OK"])
                self.assertEqual(Driver.reply(driver.run("info")), pools)
                reply = Driver.reply(driver.run("bridge A"))
                bridged = server.wait_for_entry(lambda e: "bridged" in e or e.get("step") == "bridge")
                kernel = bridged.get("bridged", "").encode()
                self.assertEqual(reply, expected(kernel))
                requests = [e["request"] for e in server.entries() if "request" in e and "link" in e]
                self.assertEqual(requests, ["GetServerInformation[]", 'SilentBridge["A"]'])
        server = self.server("--bridge", "close")
        driver = self.driver()
        driver.run("connect " + server.address)
        lines = driver.run("bridge")
        self.assertTrue(lines[0].startswith("ERROR reply"), lines)
        self.assertIn("SilentBridge[]", [e.get("request") for e in server.entries()])

    def test_kernels_are_kept_per_id(self):
        server = self.server()
        first = self.driver(server)
        self.assertEqual(Driver.packets(first.run("eval Print[6*7]; x = 41")),
                         [(TEXT, [b"42\n"]), (RETURN, [b"41"])])
        kernel = server.wait_for_entry(lambda e: "bridged" in e)["bridged"]
        first.run("close")
        # The same id continues with x; a pool name or no target gets a new kernel.
        for target, expected in ((kernel, b"42"), ("Default", b"1 + x"), (None, b"1 + x")):
            with self.subTest(target=target):
                again = self.driver(server, bridge=target)
                self.assertEqual(Driver.packets(again.run("eval x + 1")), [(RETURN, [expected])])
                again.run("close")

    def test_console_dialogue(self):
        server = self.server()
        driver = self.driver(server)
        packets = Driver.packets(driver.run("page W 93"))
        self.assertEqual([p[0] for p in packets], [RETURN_EXPRESSION, INPUT_NAME])
        self.assertEqual(Driver.packets(driver.run("page H 41"))[-1], (INPUT_NAME, [b"In[1]:= "]))
        checks = [("f[1,", False), ("f[1, 2]", True), ('"[" <> x', True), ("(* [ *) 1", True),
                  ("{1, (2", False), ('"open', False), ("1]", True), ("", True)]
        for text, complete in checks:
            with self.subTest(check=text):
                packets = Driver.packets(driver.run("check " + text))
                self.assertEqual(packets[-1][0], INPUT_NAME)
                self.assertEqual(packets.count((INPUT_NAME, [b"In[1]:= "])), 1)
                sntxi = (MESSAGE, [b"ToExpression", b"sntxi"])
                self.assertEqual(packets[0] == sntxi, not complete, packets)
        self.assertEqual(Driver.packets(driver.run("enter 1+1")),
                         [(OUTPUT_NAME, [b"Out[1]= "]), (RETURN_TEXT, [b"2"]), (INPUT_NAME, [b"In[2]:= "])])
        self.assertEqual(Driver.packets(driver.run("enter y = 5;")), [(INPUT_NAME, [b"In[3]:= "])])
        self.assertEqual(Driver.packets(driver.run(r"enter output a\nb\n>c")),
                         [(OUTPUT_NAME, [b"Out[3]= "]), (RETURN_TEXT, [b"a\nb\n>c"]), (INPUT_NAME, [b"In[4]:= "])])
        self.assertEqual(Driver.packets(driver.run("enter raw 1b5d3f1b5b32 4aff00")),
                         [(TEXT, [b"\x1b]?\x1b[2J\xff\x00"]), (INPUT_NAME, [b"In[5]:= "])])
        entries = server.entries()
        self.assertIn({"page": "PageWidth", "size": 93}, entries)
        self.assertIn({"page": "PageHeight", "size": 41}, entries)
        self.assertIn({"packet": "EnterTextPacket", "text": "1+1"}, entries)

    def test_input_and_menu_commands_log_the_answer_shape(self):
        server = self.server()
        driver = self.driver(server)
        cases = [  # (command, request packet, answer command, logged answer)
            ("input Name? ", (INPUT_PACKET, [b"Name? "]), "enter Ann", 'EnterTextPacket["Ann"]'),
            ("inputstring Word: ", (INPUT_STRING, [b"Word: "]), "bare w1", '"w1"'),
            ("menu 1 Interrupt> ", (MENU, [1, b"Interrupt> "]), "text c", 'TextPacket["c"]'),
        ]
        for command, request, answer, logged in cases:
            with self.subTest(command=command):
                self.assertEqual(Driver.packets(driver.run("enter " + command))[-1], request)
                packets = Driver.packets(driver.run(answer))
                self.assertEqual(packets[1], (RETURN_TEXT, [logged.encode()]))
                self.assertEqual(packets[-1][0], INPUT_NAME)
                self.assertIn({"answer": logged}, server.entries())
        # A menu of another code is followed by its text before the answer is read.
        packets = Driver.packets(driver.run("enter menu 3 Choose: "))
        self.assertEqual(packets[0], (MENU, [3, b"Choose: "]))
        packets = Driver.packets(driver.run("text a"))
        self.assertEqual([p[0] for p in packets], [TEXT, OUTPUT_NAME, RETURN_TEXT, INPUT_NAME])
        self.assertEqual(packets[2], (RETURN_TEXT, [b'TextPacket["a"]']))

    def test_sleep_is_interrupted_once_and_logged_with_a_time(self):
        server = self.server()
        driver = self.driver(server)
        # Sent once the kernel sleeps: one that comes while it still reads
        # the request is taken for that reading and cleared as it starts.
        self.assertEqual(driver.run('interrupt 0 %s {"sleeping":20000}' % server.log_path), ["OK"])
        before = time.monotonic()
        lines = driver.run("enter sleep 20000", seconds=15)
        self.assertLess(time.monotonic() - before, 5)
        self.assertIn((RETURN_TEXT, [b"$Aborted"]), Driver.packets(lines))
        messages = [e for e in server.entries() if e.get("message") == 2]
        self.assertEqual(len(messages), 1)
        self.assertIn("monotonic", messages[0])
        self.assertIn({"sleep": 20000, "interrupted": True}, server.entries())
        # Without an interrupt the sleep runs out and shows nothing.
        self.assertEqual(Driver.packets(driver.run("enter sleep 10")), [(INPUT_NAME, [b"In[3]:= "])])

    def test_mute_reads_and_answers_nothing(self):
        for options, line in (((), "mute"), (("--mute",), "1+1")):
            with self.subTest(options=options):
                server = self.server(*options)
                driver = self.driver(server)
                driver.send("enter " + line)
                self.assertIsNotNone(server.wait_for_entry(lambda e: e.get("text") == line))
                self.assertIsNone(driver.result(1))

    def test_dying_after_each_step_ends_the_peer_promptly(self):
        steps = [  # (step, commands before, the command that finds the server gone, its error)
            # Gone right after connecting: seen while the greeting is read, or
            # on a slow machine while the client finishes connecting.
            ("connect", [], "connect", ("ERROR greeting", "ERROR connect")),
            ("greeting", ["connect"], "info", "ERROR reply"),
            ("information", ["connect", "info"], "bridge", "ERROR reply"),
            ("bridge", ["connect", "info", "bridge"], "skip", "ERROR skip"),
        ]
        for step, before, command, error in steps:
            with self.subTest(step=step):
                server = self.server("--die-after", step)
                driver = self.driver()
                name = lambda c: "connect " + server.address if c == "connect" else c  # noqa: E731
                for previous in before:
                    self.assertFalse(driver.run(name(previous))[0].startswith("ERROR"))
                started = time.monotonic()
                lines = driver.run(name(command))
                self.assertLess(time.monotonic() - started, 2)
                self.assertTrue(lines and lines[0].startswith(error), lines)
                self.assertEqual(server.proc.wait(5), 3)
                self.assertIn({"link": 1, "die": step}, server.entries())

    def test_no_greeting_closes_and_the_server_goes_on(self):
        server = self.server("--no-greeting")
        for _ in range(2):
            driver = self.driver()
            # The server closes as soon as its own end is connected: the
            # client sees that while it reads the greeting, or, on a slow
            # machine, already while it finishes its side of the connection.
            line = driver.run("connect " + server.address)[0]
            self.assertTrue(line.startswith(("ERROR greeting", "ERROR connect")), line)
        self.assertIsNone(server.proc.poll())

    def test_ends_when_standard_input_closes_while_a_link_is_served(self):
        server = self.server()
        self.driver(server)
        before = time.monotonic()
        self.assertEqual(server.stop(10), 0)
        self.assertLess(time.monotonic() - before, 5)


if __name__ == "__main__":
    unittest.main()
