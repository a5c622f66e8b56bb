"""A run sent SIGTERM while pidfd_open fails with EMFILE (tests/probes/nopidfd,
built with `gcc -O2 -o nopidfd nopidfd.c`): its kernel has a child that
ignores SIGTERM. Usage: pidfd_refused.py BINARY MINIKERNEL"""
import os, signal, subprocess, sys, tempfile, time
binary, minikernel = sys.argv[1:3]
for n in range(3):
    root = tempfile.mkdtemp(prefix="pidfdprobe-")
    os.mkdir(root + "/sync")
    env = {"HOME": root, "XDG_CONFIG_HOME": root + "/c", "XDG_CACHE_HOME": root + "/k", "TMPDIR": root,
           "TESSARON_TMPDIR": root + "/sync", "PATH": "/usr/bin:/bin", "W": root}
    kernel = root + "/kernel"
    with open(kernel, "w") as f:
        f.write(f"#!/bin/sh\n(trap '' TERM; exec sleep 60) & echo $! > \"$W/child\"\nexec {minikernel} \"$@\"\n")
    os.chmod(kernel, 0o755)
    env["KORVANESCRIPT_KERNELPATH"] = kernel
    proc = subprocess.Popen([os.path.join(os.path.dirname(os.path.abspath(__file__)), "nopidfd"), binary, "-code", "Pause[30]; 1"], env=env, cwd=root,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    while not (os.path.exists(root + "/child") and os.path.getsize(root + "/child")):
        time.sleep(0.01)
    time.sleep(1.0)
    child = int(open(root + "/child").read())
    start = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    try:
        proc.communicate(timeout=40)
        took = time.monotonic() - start
    except subprocess.TimeoutExpired:
        took = None
    alive = os.path.exists(f"/proc/{child}") and open(f"/proc/{child}/stat").read().rsplit(")", 1)[1].split()[0] not in "ZX"
    print(f"round {n}: status {proc.returncode}, ended {took if took is None else round(took, 2)} s after SIGTERM, "
          f"TERM-ignoring child still running: {alive}", flush=True)
    os.killpg(proc.pid, signal.SIGKILL) if proc.poll() is None else None
    try:
        os.kill(child, signal.SIGKILL)
    except ProcessLookupError:
        pass
