"""Runs a command in a fresh network, mount and host-name namespace built
from a layout, so network tests never touch the machine's own interfaces,
host files or name servers.

A layout is a dict (every key optional):

    {
      "hostname": "node7.lab.example",          # host name inside
      "hosts": "127.0.0.1 localhost\\n...",     # text of /etc/hosts inside
      "resolv": "nameserver 127.0.0.1\\n",      # text of /etc/resolv.conf inside
      "links": [                                # veth pairs, both ends inside
        {"name": "eth0", "peer": "eth0-peer",   # peer defaults to name + "p"
         "addresses": ["192.168.1.10/24", "2001:db8::5/64", "fe80::5/64"],
         "peer_addresses": [],
         "up": True},                           # both ends up (default True)
      ],
      "commands": [["ip", "route", "add", ...]],  # run after the links, as argument vectors
    }

Loopback is always up. Links get no automatic IPv6 link-local address
(addrgenmode none) and IPv6 addresses skip duplicate detection, so what a
layout lists is exactly what the interfaces carry. Without "hosts" the
namespace gets a hosts file naming only localhost (both families) and the
host name; without "resolv" a resolv.conf whose only name server is
127.0.0.1, where nothing answers, so look-ups of unknown names fail at once.

    import netns
    if not netns.available(): skip
    result = netns.run(layout, ["ip", "-j", "addr"], timeout=30)

Needs root (CI runs as root) and util-linux's unshare.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.abspath(__file__)
DEFAULT_RESOLV = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"


def available():
    """True when a namespace can be made here (root, unshare and ip present)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return False
    probe = subprocess.run(["unshare", "-mnu", "true"], capture_output=True, timeout=30)
    return probe.returncode == 0


def run(layout, argv, timeout=60, **kwargs):
    """Runs argv inside a namespace built from layout; returns the
    subprocess.CompletedProcess (text mode, output captured unless given).
    The whole run, set-up included, is killed after `timeout` seconds."""
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(layout, f)
        path = f.name
    try:
        command = ["timeout", "-k", "5", str(timeout), "unshare", "-mnu", "--",
                   sys.executable, HERE, "--inside", path, "--"] + list(argv)
        return subprocess.run(command, timeout=timeout + 15, **kwargs)
    finally:
        os.unlink(path)


def popen(layout, argv, **kwargs):
    """Like run, but returns the subprocess.Popen; the caller waits for it.
    The layout file is removed once the namespace has read it."""
    f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(layout, f)
    f.close()
    command = ["unshare", "-mnu", "--", sys.executable, HERE, "--inside", f.name, "--remove-layout", "--"]
    return subprocess.Popen(command + list(argv), **kwargs)


def _sh(*argv):
    subprocess.run(list(argv), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _ip(*argv):
    try:
        _sh("ip", *argv)
    except subprocess.CalledProcessError as e:
        sys.exit("netns: ip %s failed: %s" % (" ".join(argv), e.stderr.decode().strip()))


def _add_address(name, address):
    if ":" in address:
        _ip("addr", "add", address, "dev", name, "nodad")
    else:
        _ip("addr", "add", address, "dev", name)


def _bind_file(scratch, target, text):
    path = os.path.join(scratch, os.path.basename(target))
    with open(path, "w") as f:
        f.write(text)
    _sh("mount", "--bind", path, target)


def _inside(layout):
    _ip("link", "set", "lo", "up")
    hostname = layout.get("hostname")
    if hostname:
        _sh("hostname", hostname)
    hosts = layout.get("hosts")
    if hosts is None:
        hosts = "127.0.0.1 localhost\n::1 localhost\n"
        if hostname:
            hosts += "127.0.1.1 %s %s\n" % (hostname, hostname.split(".")[0])
    # A bind mount holds its file, not the file's name: the scratch folder
    # goes at once, and nothing of the namespace stays behind in /tmp.
    scratch = tempfile.mkdtemp(prefix="netns-")
    try:
        _bind_file(scratch, "/etc/hosts", hosts)
        _bind_file(scratch, "/etc/resolv.conf", layout.get("resolv", DEFAULT_RESOLV))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for link in layout.get("links", []):
        name = link["name"]
        peer = link.get("peer", name + "p")
        _ip("link", "add", name, "type", "veth", "peer", "name", peer)
        for end, addresses in ((name, link.get("addresses", [])), (peer, link.get("peer_addresses", []))):
            _ip("link", "set", end, "addrgenmode", "none")
            for address in addresses:
                _add_address(end, address)
            if link.get("up", True):
                _ip("link", "set", end, "up")
    for argv in layout.get("commands", []):
        try:
            _sh(*argv)
        except subprocess.CalledProcessError as e:
            sys.exit("netns: %s failed: %s" % (" ".join(argv), e.stderr.decode().strip()))


def _main():
    args = sys.argv[1:]
    if len(args) < 3 or args[0] != "--inside":
        sys.exit("usage: netns.py --inside LAYOUT.json [--remove-layout] -- COMMAND...")
    path = args[1]
    rest = args[2:]
    remove = rest[0] == "--remove-layout"
    if remove:
        rest = rest[1:]
    if not rest or rest[0] != "--" or len(rest) < 2:
        sys.exit("netns: no command")
    with open(path) as f:
        layout = json.load(f)
    if remove:
        os.unlink(path)
    _inside(layout)
    sys.stdout.flush()
    os.execvp(rest[1], rest[1:])


if __name__ == "__main__":
    _main()
