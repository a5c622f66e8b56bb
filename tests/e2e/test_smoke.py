import unittest

from kstest import KsTestCase


class StartsTest(KsTestCase):
    def test_runs_and_ends_within_its_deadline(self):
        r = self.ks("-help")
        self.assertIsNotNone(r.returncode)


if __name__ == "__main__":
    unittest.main()
