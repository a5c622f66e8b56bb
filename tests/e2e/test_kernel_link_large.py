"""A program up to 50,000,000 bytes travels as one string, a larger one as
a StringJoin of pieces; the kernel's log shows what arrived and its answer
shows that all of it did."""
import unittest

import evalcheck
from test_kernel_link import KernelLinkCase

PIECE = 50_000_000


class LargeProgramTest(KernelLinkCase):
    """The program is one string up to 50,000,000 bytes and a StringJoin of
    pieces above. Its size is steered through the code file's length and
    the digits of -timeout (a plain number in the program)."""

    def run_file(self, body, timeout_digits):
        path = self.world.write("big.k", body)
        r = self.world.run(["-file", path, "-timeout", "1" + "0" * (timeout_digits - 1)], env=self.env(),
                           deadline=600)
        return r, self.requests()[-1]

    @staticmethod
    def body(k):
        return 'Print[StringLength["' + "a" * k + '"]]'

    def test_the_program_is_split_only_above_fifty_million_bytes(self):
        r, request = self.run_file(self.body(1), 4)
        self.assertEqual((r.returncode, r.stdout), (0, b"1\n"), r.stderr)
        fixed = request["sizes"][0] - len(evalcheck.pack(self.body(1)))
        # The code's length for a program of exactly 50,000,000 bytes.
        k = (PIECE - fixed) * 3 // 4 - 30
        while True:
            short = PIECE - fixed - len(evalcheck.pack(self.body(k)))
            if 0 <= short <= 3:
                break
            k += 1 if short > 3 else -1
        for size, digits in ((PIECE, 4 + short), (PIECE + 1, 5 + short)):
            with self.subTest(size=size):
                r, request = self.run_file(self.body(k), digits)
                self.assertEqual((r.returncode, r.stdout), (0, f"{k}\n".encode()), r.stderr[-300:])
                if size == PIECE:
                    self.assertEqual((request["request"], request["sizes"]), ("string", [PIECE]))
                else:
                    self.assertEqual((request["request"], request["sizes"]), ("StringJoin", [PIECE, 1]))


if __name__ == "__main__":
    unittest.main()
