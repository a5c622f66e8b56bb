"""Builds netlink reply datagrams with Python's struct module, written from
the kernel's published layouts (nlmsghdr, ifinfomsg, ifaddrmsg, rtattr), for
the reply-walk tests and the fuzz corpus.

Prints one case a line: name, source port id, truncated flag (0/1) and the
datagram in hexadecimal. With a folder argument it also writes each datagram
there as a fuzz seed (first byte: source port 0 or not, truncated flag)."""
import os
import struct
import sys

OWN_PORT = 4242
SEQ = 77
RTM_NEWLINK, RTM_NEWADDR, NLMSG_ERROR, NLMSG_DONE = 16, 20, 2, 3


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def attr(kind, payload, padded=True):
    raw = struct.pack("=HH", 4 + len(payload), kind) + payload
    return pad(raw) if padded else raw


def message(kind, body, seq=SEQ, pid=OWN_PORT, length=None):
    size = 16 + len(body) if length is None else length
    return struct.pack("=IHHII", size, kind, 2, seq, pid) + body


def link(index, name, **kw):
    body = struct.pack("=BxHiII", 0, 772, index, 0, 0) + attr(3, name.encode() + b"\0")
    return message(RTM_NEWLINK, body, **kw)


def address(index, family, addr, **kw):
    body = struct.pack("=BBBBI", family, 8 if family == 2 else 64, 0, 0, index) + attr(2, addr)
    return message(RTM_NEWADDR, body, **kw)


def done(**kw):
    return message(NLMSG_DONE, struct.pack("=i", 0), **kw)


LO = link(1, "lo")
LO4 = address(1, 2, bytes([127, 0, 0, 1]))
CASES = [
    ("complete", 0, 0, LO + LO4 + done()),
    ("continues", 0, 0, LO + LO4),
    ("foreign_seq", 0, 0, link(1, "lo", seq=SEQ + 1) + done()),
    ("foreign_pid", 0, 0, link(1, "lo", pid=999) + done()),
    ("foreign_sender", 5, 0, LO + done()),
    ("error36", 0, 0, message(NLMSG_ERROR, struct.pack("=i", -13) + struct.pack("=IHHII", 20, 18, 0x301, SEQ, 0))),
    ("error20", 0, 0, message(NLMSG_ERROR, struct.pack("=i", -13))),
    ("error_int_min", 0, 0, message(NLMSG_ERROR, struct.pack("=i", -2**31) + struct.pack("=IHHII", 20, 18, 0x301, SEQ, 0))),
    ("link24", 0, 0, message(RTM_NEWLINK, struct.pack("=BxHi", 0, 772, 1))),
    ("address20", 0, 0, message(RTM_NEWADDR, struct.pack("=i", 1))),
    ("unpadded_attribute", 0, 0, message(RTM_NEWLINK, struct.pack("=BxHiII", 0, 772, 1, 0, 0) + attr(3, b"e", padded=False))),
    ("short_attribute", 0, 0, message(RTM_NEWLINK, struct.pack("=BxHiII", 0, 772, 1, 0, 0) + struct.pack("=HH", 2, 3))),
    ("length_past_end", 0, 0, link(1, "lo", length=100)),
    ("trailing_bytes", 0, 0, LO + b"\0" * 8),
    ("truncated", 0, 1, LO + LO4),
    ("empty", 0, 0, b""),
]


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else None
    for name, port, truncated, data in CASES:
        print(name, port, truncated, data.hex() or "-")
        if folder:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(bytes([(1 if port else 0) | (2 if truncated else 0)]) + data)


main()
