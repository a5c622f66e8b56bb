"""The configuration file shared with others: runs that write it at the same
time, and a file kept as a symbolic link by a dotfile manager. Python's own
INI parser reads the file back."""
import os
import stat
import subprocess

from kstest import BINARY, KsTestCase
from test_options_configure import read_ini

KEYS = ("KORVANESCRIPT_KERNELPATH", "KORVANESCRIPT_AUTHENTICATIONPATH", "KORVANESCRIPT_CLOUDBASE")


class SharedConfigurationTest(KsTestCase):
    def conf(self):
        return self.world.path("config", "Korvane", "KorvaneScript", "KorvaneScript.conf")

    def test_parallel_runs_keep_every_key(self):
        for round_ in range(20):
            runs = [subprocess.Popen([BINARY, "-configure", f"{key}=/v{round_}/{key}"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.world.env,
                                     cwd=self.world.root, start_new_session=True) for key in KEYS]
            for key, run in zip(KEYS, runs):
                try:
                    _, err = run.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    for r in runs:
                        r.kill()
                    raise
                self.assertEqual((run.returncode, err.decode()), (0, f"Configured:{key}=/v{round_}/{key}\n"))
            items = dict(read_ini(self.conf()))
            self.assertEqual({k: items.get(k) for k in KEYS}, {k: f"/v{round_}/{k}" for k in KEYS},
                             f"round {round_}")
        # The lock file beside the configuration is the owner's alone.
        lock = os.path.join(os.path.dirname(self.conf()), ".KorvaneScript.conf.lock")
        self.assertEqual(stat.S_IMODE(os.stat(lock).st_mode), 0o600)

    def test_a_linked_file_is_updated_at_its_target(self):
        folder = os.path.dirname(self.conf())
        os.makedirs(folder)
        dots = self.world.path("dotfiles")
        existing = self.world.write("dotfiles/ks.conf", "KORVANESCRIPT_KERNELPATH=/k\n", 0o640)
        cases = [
            # (link text, target, keys expected afterwards, mode)
            ("../../../dotfiles/ks.conf", existing, {"KORVANESCRIPT_KERNELPATH": "/k"}, 0o640),
            (os.path.join(dots, "new.conf"), os.path.join(dots, "new.conf"), {}, 0o644),
        ]
        for link, target, before, mode in cases:
            with self.subTest(link=link):
                if os.path.lexists(self.conf()):
                    os.unlink(self.conf())
                os.symlink(link, self.conf())
                r = self.ks("-configure", "KORVANESCRIPT_CLOUDBASE=https://c.example/")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.readlink(self.conf()), link)
                items = dict(read_ini(target))
                self.assertEqual(items["KORVANESCRIPT_CLOUDBASE"], "https://c.example/")
                for key, value in before.items():
                    self.assertEqual(items[key], value)
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), mode)
                # Nothing half-written is left in either folder.
                self.assertEqual([n for n in os.listdir(dots) if n.endswith(".tmp")], [])
                self.assertEqual(sorted(os.listdir(folder)), [".KorvaneScript.conf.lock", "KorvaneScript.conf"])
