#!/usr/bin/python3
"""Every read path of the link library at this checkout beside an earlier commit.

    bench/compare_reads.py BASE_COMMIT [MEBIBYTES] [--also COMMIT]... [--calls N]
                           [--repeats N] [--cores 2,3] [--rows REGEX] [--jobs N] [--keep]

Builds the library `tessaron` of BASE_COMMIT (a plain RelWithDebInfo build in
a scratch git worktree under a temporary folder) and of this checkout's
working tree, compiles bench/read_paths_benchmark.cpp (public header only)
against each, and runs the two programs in turns on the same cores, one
process per row and run. Prints one table: for every read path, the ratio of
this checkout's CPU time to the base's, each one's CPU time over a cold
memcpy of the same bytes measured in the same run, and the resident memory
each added. With --also, more earlier commits are built and measured in the
same turns, and each gets its table. The scratch worktrees and folder are
removed at the end.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "bench", "read_paths_benchmark.cpp")


def run(words, **kwargs):
    return subprocess.run(words, check=True, **kwargs)


def git(*words, capture=False):
    result = run(["git", "-C", ROOT] + list(words), stdout=subprocess.PIPE if capture else None,
                 text=True)
    return result.stdout.strip() if capture else None


def build_library(source, build, jobs, log, scratch):
    """The plain RelWithDebInfo library of a source tree; its archive's path."""
    env = dict(os.environ)
    configure = ["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DKS_TESTS=OFF", "-DKS_BENCH=OFF", "-DKS_FUZZ=OFF"]
    if shutil.which("ccache"):
        configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        # Scratch folders differ from run to run; the cache should not care.
        env["CCACHE_BASEDIR"] = scratch
        env["CCACHE_NOHASHDIR"] = "true"
    with open(log, "w") as out:
        try:
            run(configure, stdout=out, stderr=subprocess.STDOUT, env=env)
            run(["nice", "cmake", "--build", build, "--target", "tessaron", "-j", str(jobs)], stdout=out,
                stderr=subprocess.STDOUT, env=env)
        except subprocess.CalledProcessError:
            out.flush()
            with open(log) as failed:
                sys.stderr.write("".join(failed.readlines()[-30:]))
            raise SystemExit(f"compare_reads: building the library of {source} failed (log above)")
    return os.path.join(build, "Tessaron", "libtessaron.a")


def build_driver(source, archive, program):
    """The driver against one tree's public header and library, the whole archive linked so
    that a function the library lacks is a null weak reference, not a missing member."""
    compiler = os.environ.get("CXX", "g++")
    run([compiler, "-std=gnu++20", "-O2", "-g", "-DNDEBUG", "-Wall", "-Wextra", "-DKS_READS_WEAK",
         "-I", os.path.join(source, "Tessaron", "libsrc", "include"), DRIVER, "-o", program,
         "-Wl,--whole-archive", archive, "-Wl,--no-whole-archive", "-pthread", "-ldl", "-luuid",
         "-lquadmath"])


def measure(program, row, mebibytes, calls, cores):
    words = ["taskset", "-c", cores, program, "run", row, str(mebibytes), str(calls)]
    result = subprocess.run(words, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900)
    line = result.stdout.strip().split("\n")[-1] if result.stdout.strip() else ""
    parts = line.split("\t", 1)
    if len(parts) != 2 or result.returncode != 0:
        return {"failed": (parts[1] if len(parts) == 2 else f"exit {result.returncode}") +
                (" " + result.stderr.strip().replace("\n", " ")[:120] if result.stderr.strip() else "")}
    if parts[1].startswith("n/a"):
        return {"na": parts[1]}
    words = parts[1].split()
    figures = {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}
    return figures


def median(values):
    return statistics.median(values) if values else float("nan")


def summarise(runs):
    """Median figures of a row's runs, or the first reason it has none."""
    for r in runs:
        if "failed" in r or "na" in r:
            return r
    return {k: median([r[k] for r in runs]) for k in runs[0]}


def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 else "-"


def memory(figures, data_bytes):
    mib = figures["added_kib"] / 1024
    share = f"{figures['added_kib'] * 1024 / data_bytes:.2f}" if data_bytes > 0 else "-"
    return f"{mib:8.1f} {share:>5}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base", help="the earlier commit to compare with")
    parser.add_argument("mebibytes", nargs="?", type=int, default=64, help="size of the large rows (64)")
    parser.add_argument("--also", action="append", default=[], metavar="COMMIT",
                        help="another earlier commit, measured in the same turns")
    parser.add_argument("--calls", type=int, default=100000, help="calls of the small rows (100000)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each row and library (3)")
    parser.add_argument("--cores", default="2,3", help="cores both programs run on (2,3)")
    parser.add_argument("--rows", default="", help="only the rows this regular expression finds")
    parser.add_argument("--jobs", type=int, default=3, help="parallel compile jobs (3)")
    parser.add_argument("--save", metavar="FILE", help="also write every run's figures to FILE (JSON)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder (its path is printed)")
    args = parser.parse_args()

    bases = [git("rev-parse", "--verify", b + "^{commit}", capture=True) for b in [args.base] + args.also]
    current = git("rev-parse", "HEAD", capture=True)
    dirty = git("status", "--porcelain", "--untracked-files=no", capture=True) != ""
    scratch = tempfile.mkdtemp(prefix="ks-compare-reads-")
    trees = []
    try:
        programs = {}
        sources = [("current", ROOT)]
        for n, base in enumerate(bases):
            tree = os.path.join(scratch, f"base{n}")
            git("worktree", "add", "--quiet", "--detach", tree, base)
            trees.append(tree)
            sources.append((base, tree))
        for tag, source in sources:
            print(f"building the library of {'this working tree' if tag == 'current' else tag[:10]}",
                  file=sys.stderr)
            name = "current" if tag == "current" else os.path.basename(source)
            archive = build_library(source, os.path.join(scratch, name + "-build"), args.jobs,
                                    os.path.join(scratch, name + "-build.log"), scratch)
            programs[tag] = os.path.join(scratch, "read_paths-" + name)
            build_driver(source, archive, programs[tag])
        rows = subprocess.run([programs["current"], "list"], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.split("\n")
        rows = [r for r in rows if r and (not args.rows or re.search(args.rows, r) or r.startswith("cold memcpy"))]

        tags = list(programs)
        figures = {tag: {} for tag in tags}
        for n, row in enumerate(rows):
            print(f"[{n + 1}/{len(rows)}] {row}", file=sys.stderr)
            runs = {tag: [] for tag in tags}
            for i in range(args.repeats):
                # The turns rotate, so that none always runs first.
                for k in range(len(tags)):
                    tag = tags[(i + k) % len(tags)]
                    runs[tag].append(measure(programs[tag], row, args.mebibytes, args.calls, args.cores))
            for tag in tags:
                figures[tag][row] = summarise(runs[tag])
            if args.save:
                with open(args.save, "w") as out:
                    json.dump({"bases": bases, "current": current, "rows": rows[:n + 1], "figures": figures}, out)
        for base in bases:
            report({"current": figures["current"], "base": figures[base]}, rows, args, base, current, dirty)
            print()
    finally:
        if args.keep:
            print(f"kept {scratch}", file=sys.stderr)
        else:
            for tree in trees:
                subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", tree])
            shutil.rmtree(scratch, ignore_errors=True)
            subprocess.run(["git", "-C", ROOT, "worktree", "prune"])


def report(figures, rows, args, base, current, dirty):
    load = os.getloadavg()[0]
    print(f"read paths: {current[:10]}{'+changes' if dirty else ''} (current) against {base[:10]} (base); "
          f"large {args.mebibytes} MiB, small {args.calls} calls; median of {args.repeats} runs each, "
          f"in turns on cores {args.cores}; CPU time of the reading thread; load {load:.2f}")
    print("memcpy: a cold memcpy of the same bytes in the same program; +MiB: resident peak added "
          "(and its share of the data); small rows show ns per call")
    header = (f"{'read path':34} {'size':5} {'mode':6} | {'cur/base':>8} | {'cur/memcpy':>10} {'base/memcpy':>11} | "
              f"{'cur':>10} {'base':>10} | {'+MiB cur':>8} {'/data':>5} {'+MiB base':>9} {'/data':>5} {'mem c/b':>7}")
    print(header)
    print("-" * len(header))
    memcpy = {}
    for tag in figures:
        for size in ("large", "small"):
            memcpy[tag, size] = figures[tag].get(f"cold memcpy | {size} | -", {})
    for row in rows:
        path, size, mode = row.split(" | ")
        cur, old = figures["current"][row], figures["base"][row]
        if "na" in cur or "na" in old or "failed" in cur or "failed" in old:
            reason = "; ".join(f"{tag}: {f.get('na') or f.get('failed')}" for tag, f in
                               (("current", cur), ("base", old)) if "na" in f or "failed" in f)
            print(f"{path:34} {size:5} {mode:6} | {'n/a' if 'na' in cur or 'na' in old else 'failed'}: {reason}")
            continue
        data = cur["bytes"]
        calls = args.calls if size == "small" else 1

        def shown(f):
            return f"{f['cpu'] * 1e9 / calls:8.1f}ns" if size == "small" else f"{f['cpu']:9.4f}s"

        mc, mb = memcpy["current", size], memcpy["base", size]
        if path == "cold memcpy":
            mem_ratio = "-"
        else:
            mem_ratio = ratio(cur["added_kib"], old["added_kib"]) if old["added_kib"] >= 1024 else "-"
        print(f"{path:34} {size:5} {mode:6} | {ratio(cur['cpu'], old['cpu']):>8} | "
              f"{ratio(cur['cpu'], mc.get('cpu', 0)):>10} {ratio(old['cpu'], mb.get('cpu', 0)):>11} | "
              f"{shown(cur):>10} {shown(old):>10} | {memory(cur, data)} {memory(old, old['bytes']):>15} {mem_ratio:>7}")


if __name__ == "__main__":
    main()
