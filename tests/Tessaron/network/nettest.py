"""Shared by the namespace tests: runs ts_netdump (or any command) inside a
namespace built by tests/netns/netns.py and reads its JSON."""
import json
import os
import sys
import unittest

SOURCE = os.environ.get("KS_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
sys.path.insert(0, os.path.join(SOURCE, "tests", "netns"))
import netns  # noqa: E402

NETDUMP = os.environ.get("TS_NETDUMP")


def needs_namespace(cls):
    reason = "needs root, unshare and ip" if NETDUMP else "TS_NETDUMP not set"
    return unittest.skipUnless(NETDUMP and netns.available(), reason)(cls)


def run_json(layout, argv, timeout=120):
    result = netns.run(layout, argv, timeout=timeout)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d): %s %s" % (argv, result.returncode, result.stdout, result.stderr))
    return json.loads(result.stdout)


def netdump(layout, *args, timeout=120):
    return run_json(layout, [NETDUMP] + list(args), timeout=timeout)


def ip_addresses(layout):
    """Interface name -> address texts, in ip's order, for interfaces that have any."""
    table = {}
    for link in run_json(layout, ["ip", "-j", "addr"]):
        texts = [a["local"] for a in link.get("addr_info", []) if a["family"] in ("inet", "inet6")]
        if texts:
            table[link["ifname"]] = texts
    return table
