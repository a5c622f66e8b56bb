#!/usr/bin/python3
"""Probes of how a local run ends beside many other processes, run by hand
(not by CTest): each starts a private pid, mount and IPC namespace with a
/dev/shm of its own, so what a run leaves is counted exactly and ends with
the namespace.

    run_end.py BINARY MINIKERNEL orphans [ROUNDS]   a kernel whose child makes
        600 staying orphans and 60 short-lived double-forked ones every 20 ms,
        answering at 8 s, beside 10,000 sleeping processes: the run's time
    run_end.py BINARY MINIKERNEL termkill [ROUNDS]  a 300-child kernel; SIGTERM,
        then SIGKILL to the front end 20-300 ms later: processes left stopped
    run_end.py BINARY MINIKERNEL twice [ROUNDS]     a kernel that ignores
        SIGTERM; SIGTERM twice 0.3 s apart: the time to the end, what is left
    run_end.py BINARY MINIKERNEL ctrlc [ROUNDS]     Ctrl-C to the run's group
        0-25 ms after its answer was read: what is left

Needs root (unshare). One line per round.
"""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

ORPHAN_MAKER = r"""
import os, sys, time
# 600 that stay: each is left to the front end as its parent ends.
for i in range(600):
    pid = os.fork()
    if pid == 0:
        if os.fork() == 0:
            time.sleep(1000)
            os._exit(0)
        os._exit(0)
    os.waitpid(pid, 0)
open(sys.argv[1], "w").write("ready")
while True:
    # 60 that end at once, also left to the front end.
    for i in range(60):
        pid = os.fork()
        if pid == 0:
            if os.fork() == 0:
                os._exit(0)
            os._exit(0)
        os.waitpid(pid, 0)
    time.sleep(0.02)
"""


def states():
    """Process states in this namespace, but ours."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in (1, os.getpid()):
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            continue
        found[state] = found.get(state, 0) + 1
    return found


def leftovers(sync):
    shm = sorted(os.listdir("/dev/shm"))
    folder = os.path.join(sync, "com.korvane.tessaron")
    files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    return shm, files


def world():
    root = tempfile.mkdtemp(prefix="probe-")
    sync = os.path.join(root, "sync")
    os.mkdir(sync)
    env = {"HOME": root, "XDG_CONFIG_HOME": root + "/config", "XDG_CACHE_HOME": root + "/cache",
           "TMPDIR": root, "TESSARON_TMPDIR": sync, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
           "ASAN_OPTIONS": "detect_leaks=0", "W": root}
    return root, sync, env


def kill_all_but_us():
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in (1, os.getpid()):
            try:
                os.kill(int(entry), signal.SIGKILL)
            except ProcessLookupError:
                pass
    end = time.monotonic() + 30
    while time.monotonic() < end:
        try:
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                time.sleep(0.01)
        except ChildProcessError:
            break


def kill_round_leftovers(sleepers, settle):
    """Kills what a round left (all but us and the sleepers) and reaps it."""
    spared = {1, os.getpid()} | {s.pid for s in sleepers}
    for pid in [int(p) for p in os.listdir("/proc") if p.isdigit()]:
        if pid not in spared:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    time.sleep(settle)
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break


def orphans(binary, minikernel, rounds):
    sleepers = [subprocess.Popen(["sleep", "1000"]) for _ in range(10000)]
    print(f"beside {len(sleepers)} sleeping processes", flush=True)
    for n in range(rounds):
        root, sync, env = world()
        with open(root + "/maker.py", "w") as f:
            f.write(ORPHAN_MAKER)
        kernel = root + "/kernel"
        with open(kernel, "w") as f:
            f.write(f'#!/bin/sh\n/usr/bin/python3 "$W/maker.py" "$W/ready" &\nexec {minikernel} "$@"\n')
        os.chmod(kernel, 0o755)
        env["KORVANESCRIPT_KERNELPATH"] = kernel
        start = time.monotonic()
        cpu0 = os.times()
        proc = subprocess.Popen([binary, "-code", "Pause[8]; 6*7"], env=env, cwd=root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=60)
            took = time.monotonic() - start
            cpu = os.times()
            used = (cpu.children_user + cpu.children_system) - (cpu0.children_user + cpu0.children_system)
            result = f"ended in {took:.1f} s, exit {proc.returncode}, out {out!r}, front end and kernel CPU {used:.1f} s"
        except subprocess.TimeoutExpired:
            result = f"still running at 60 s; states {states()}"
            proc.kill()
            proc.wait()
        time.sleep(0.5)
        left = {k: v for k, v in states().items()}
        left["S"] = left.get("S", 0) - len(sleepers)
        print(f"round {n}: {result}; other processes left {left}; leftovers {leftovers(sync)}", flush=True)
        kill_round_leftovers(sleepers, 0.5)
    for s in sleepers:
        s.kill()
    kill_all_but_us()


def tree_kernel(root, minikernel, before, count=300):
    kernel = root + "/kernel"
    with open(kernel, "w") as f:
        f.write(f"#!/bin/sh\n{before}\nfor i in $(seq {count}); do sleep 300 & done\n"
                f'echo ready > "$W/ready"\nexec {minikernel} "$@"\n')
    os.chmod(kernel, 0o755)
    return kernel


def wait_ready(root, proc, deadline=30):
    end = time.monotonic() + deadline
    while not os.path.exists(root + "/ready"):
        if time.monotonic() > end or proc.poll() is not None:
            raise SystemExit("the kernel did not start")
        time.sleep(0.01)
    time.sleep(0.3)  # the kernel joins its link


def termkill(binary, minikernel, rounds):
    random.seed(68)
    # Other processes on the machine make each walk of /proc longer.
    sleepers = [subprocess.Popen(["sleep", "1000"]) for _ in range(int(os.environ.get("PROBE_SLEEPERS", "0")))]
    if sleepers:
        print(f"beside {len(sleepers)} sleeping processes", flush=True)
    for n in range(rounds):
        root, sync, env = world()
        env["KORVANESCRIPT_KERNELPATH"] = tree_kernel(root, minikernel, "")
        proc = subprocess.Popen([binary, "-code", "Pause[30]; 1"], env=env, cwd=root, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        wait_ready(root, proc)
        delay = random.uniform(0.02, 0.3)
        proc.send_signal(signal.SIGTERM)
        time.sleep(delay)
        proc.kill()
        proc.wait()
        time.sleep(1.0)
        left = states()
        left["S"] = left.get("S", 0) - len(sleepers)
        print(f"round {n}: SIGKILL {delay * 1000:.0f} ms after SIGTERM: states left {left}", flush=True)
        kill_round_leftovers(sleepers, 0.3)
    kill_all_but_us()


def twice(binary, minikernel, rounds):
    for n in range(rounds):
        root, sync, env = world()
        env["KORVANESCRIPT_KERNELPATH"] = tree_kernel(root, minikernel, "trap '' TERM", count=3)
        proc = subprocess.Popen([binary, "-code", "Pause[30]; 1"], env=env, cwd=root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        wait_ready(root, proc)
        start = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.communicate(timeout=30)
            result = f"ended {time.monotonic() - start:.2f} s after the first, status {proc.returncode}"
        except subprocess.TimeoutExpired:
            result = "still running at 30 s"
            proc.kill()
            proc.wait()
        time.sleep(1.0)
        print(f"round {n}: {result}; processes left {states()}; leftovers {leftovers(sync)}", flush=True)
        kill_all_but_us()


def ctrlc(binary, minikernel, rounds):
    """Ctrl-C to the run's group the moment its answer is read."""
    random.seed(68)
    counts = {}
    for n in range(rounds):
        root, sync, env = world()
        env["KORVANESCRIPT_KERNELPATH"] = minikernel
        # As from a terminal: SIGINT at its default (a background job's
        # shell would hand it down ignored).
        proc = subprocess.Popen([binary, "-code", "6*7"], env=env, cwd=root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        if os.environ.get("PROBE_ANY_TIME"):
            # Anywhere in the run, the answer's moment included.
            time.sleep(random.uniform(0.05, float(os.environ["PROBE_ANY_TIME"])))
        else:
            got = b""
            while b"42" not in got:
                chunk = os.read(proc.stdout.fileno(), 100)
                if not chunk:
                    break
                got += chunk
            time.sleep(random.uniform(0, 0.025))
        try:
            os.killpg(proc.pid, signal.SIGINT)
        except ProcessLookupError:
            pass
        proc.communicate(timeout=30)
        time.sleep(0.3)
        shm, files = leftovers(sync)
        key = (proc.returncode, bool(shm or files))
        counts[key] = counts.get(key, 0) + 1
        if shm or files:
            print(f"round {n}: status {proc.returncode}, left {shm} {files}", flush=True)
        kill_all_but_us()
        for name in shm:
            os.unlink("/dev/shm/" + name)
    print(f"(status, something left): rounds {counts}", flush=True)


def main():
    binary, minikernel, what = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    if os.environ.get("PROBE_INSIDE") != "1":
        inner = (f"mount -t tmpfs -o mode=1777 tmpfs /dev/shm && mount -t tmpfs tmpfs /tmp && "
                 f"PROBE_INSIDE=1 PROBE_SLEEPERS={os.environ.get('PROBE_SLEEPERS', '0')} "
                 f"PROBE_ANY_TIME={os.environ.get('PROBE_ANY_TIME', '')} exec {sys.executable} {os.path.abspath(__file__)} {binary} {minikernel} "
                 f"{what} {rounds}")
        os.execvp("unshare", ["unshare", "--pid", "--fork", "--mount-proc", "--ipc", "--mount", "sh", "-c", inner])
    {"orphans": orphans, "termkill": termkill, "twice": twice, "ctrlc": ctrlc}[what](binary, minikernel, rounds)


if __name__ == "__main__":
    main()
