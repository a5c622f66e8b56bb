"""Pool profiles as the options read them."""
import os
import time
import unittest

from kstest import KsTestCase

MISSING = (b"A profile for connecting to DRAVServer does not exist. A potential cause is that profiles saved in a "
           b"shell session expire after three hours.\n")
UNPARSABLE = (b"A profile for connecting to DRAVServer could not be parsed. The profile is expected to be in the "
              b"INI format.\n")


class ProfilesTest(KsTestCase):
    def conf_dir(self):
        d = self.world.path("config", "Korvane", "KorvaneScript")
        os.makedirs(d, exist_ok=True)
        return d

    def test_start_profile_with_pool_and_path_conflicts(self):
        p = self.world.write("start.ini", "KERNELPOOL=pool\nKERNELPATH=/k\n")
        r = self.ks("-startprofile", p, "-code", "1")
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr, b"An ID or a pool name cannot be combined with other descriptors when describing a "
                                   b"DRAVServer kernel to obtain.\n")

    def test_continue_profile_failures(self):
        dup = self.world.write("dup.ini", "DRAVSERVER=a\nDRAVSERVER=b\n")
        noid = self.world.write("noid.ini", "DRAVSERVER=a\n")
        cases = [
            (self.world.path("nothing.ini"), MISSING),
            (self.world.path("tmp"), MISSING),
            (dup, UNPARSABLE),
            (noid, b"A profile for continuing a connection to DRAVServer did not contain the necessary information "
                   b"to do so.\n"),
        ]
        for path, err in cases:
            r = self.ks("-continueprofile", path)
            self.assertEqual((r.returncode, r.stderr), (255, err), path)
        r = self.ks("-startprofile", dup)
        self.assertEqual((r.returncode, r.stderr), (255, UNPARSABLE))

    def test_start_profile_is_created(self):
        p = self.world.path("new.ini")
        r = self.ks("-startprofile", p, "-version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(p))

    def test_expired_implicit_profiles_are_purged(self):
        d = self.conf_dir()
        now = time.time()
        files = {"profile_1_2.tmp": now - 3 * 3600 - 60, "profile_3_4.tmp": now - 3600,
                 "profile_x.txt": now - 10 * 3600}
        for name, mtime in files.items():
            p = os.path.join(d, name)
            open(p, "w").close()
            os.utime(p, (mtime, mtime))
        r = self.ks("-version")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(sorted(n for n in os.listdir(d) if n.startswith("profile_")),
                         ["profile_3_4.tmp", "profile_x.txt"])


if __name__ == "__main__":
    unittest.main()
