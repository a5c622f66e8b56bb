"""Checks the link library's address facts against Python's own socket and
ipaddress modules.

Input lines: text, presentation, then the flags global private linklocal
sitelocal loopback mapped lastone as 0/1, tab-separated; the last line is
"ORDER" followed by the texts in the library's sort order."""
import ipaddress
import socket
import sys

V4_NOT_GLOBAL = [ipaddress.ip_network(n) for n in
                 ("192.168.0.0/16", "10.0.0.0/8", "169.254.0.0/16", "127.0.0.0/8", "172.16.0.0/12")]
V4_PRIVATE = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16")]
V6_NOT_GLOBAL = [ipaddress.ip_network(n) for n in
                 ("ff00::/8", "fe80::/9", "::/128", "::1/128", "::ffff:0:0/96")]
V6_PRIVATE = [ipaddress.ip_network(n) for n in ("fe80::/9", "::/128")]


def within(addr, nets):
    return any(addr in n for n in nets)


def expected(text):
    addr = ipaddress.ip_address(text)
    v4 = addr.version == 4
    family = socket.AF_INET if v4 else socket.AF_INET6
    packed = socket.inet_pton(family, text)
    pres = socket.inet_ntop(family, packed)
    if v4:
        glob = not within(addr, V4_NOT_GLOBAL)
        priv = not glob and within(addr, V4_PRIVATE)
        link = addr in ipaddress.ip_network("169.254.0.0/16")
        site = False
        loop = text in ("127.0.0.1", "1.0.0.127")
        mapped = False
    else:
        glob = not within(addr, V6_NOT_GLOBAL)
        priv = not glob and within(addr, V6_PRIVATE)
        link = addr in ipaddress.ip_network("fe80::/10")
        site = addr in ipaddress.ip_network("fec0::/10")
        loop = addr == ipaddress.ip_address("::1")
        mapped = addr in ipaddress.ip_network("::ffff:0:0/96")
    flags = [glob, priv, link, site, loop, mapped, packed[-1] == 1]
    key = (0, int.from_bytes(packed, "little"), b"") if v4 else (1, 0, packed)
    return pres, ["1" if f else "0" for f in flags], key


def main():
    lines = open(sys.argv[1]).read().splitlines()
    keys = {}
    for line in lines[:-1]:
        text, pres, *flags = line.split("\t")
        want_pres, want_flags, keys[text] = expected(text)
        if pres != want_pres:
            print(f"{text}: presentation {pres!r}, Python {want_pres!r}")
            return
        names = "global private linklocal sitelocal loopback mapped lastone".split()
        for name, got, want in zip(names, flags, want_flags):
            if got != want:
                print(f"{text}: {name} is {got}, Python says {want}")
                return
    order = lines[-1].split("\t")[1:]
    want_order = sorted(order, key=lambda t: keys[t])
    if order != want_order:
        print(f"order {order} differs from {want_order}")
        return
    print("OK")


main()
