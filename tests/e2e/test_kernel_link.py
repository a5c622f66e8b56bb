"""The stand-in kernel's link mode, started with the words a front end
gives a local kernel: its argument log and its start-up hooks."""
import json
import unittest

from kstest import KsTestCase, minikernel_path

RUNFIRST = 'Unprotect[$EvaluationEnvironment];$EvaluationEnvironment="Script";Protect[$EvaluationEnvironment];'


class MinikernelLinkModeTest(KsTestCase):
    def setUp(self):
        super().setUp()
        self.mini = minikernel_path()
        if not self.mini:
            self.skipTest("the minikernel is not built")
        self.log = self.world.path("link.log")

    def start(self, extra=(), **hooks):
        words = ["-runfirst", RUNFIRST, "-linkmode", "Connect", "-linkname", "name-1", "-tessaron", *extra]
        env = {"MINIKERNEL_LINK_LOG": self.log, **{k: str(v) for k, v in hooks.items()}}
        return words, self.world.run(words, binary=self.mini, env=env, deadline=30)

    def entries(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_logs_its_exact_argv_and_exits_before_connecting(self):
        cases = [((), 5), (("-run", 'Print["a b"]; x = "q\'uote"'), 0), (("-run", "Exit[7]"), 7)]
        for extra, status in cases:
            with self.subTest(extra=extra):
                if status == 7:
                    words, r = self.start(extra)
                else:
                    words, r = self.start(extra, MINIKERNEL_EXIT_BEFORE_CONNECT=status)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(self.entries()[-1]["argv"], [self.mini, *words])


if __name__ == "__main__":
    unittest.main()
