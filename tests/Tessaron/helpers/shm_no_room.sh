#!/bin/sh
# shm_no_room.sh PEER CASE: runs tsconformpeer's SharedMemory listener (a
# drawn name) in a private mount namespace where CASE is: tmpfull (the
# library's folder full), shmfull (/dev/shm full) or shmro (/dev/shm
# read-only). Prints its first line, its standard error, and the segment
# records its folder holds while it listens and after it has ended.
# Everything it mounts goes with the namespace.
PEER=$1; CASE=$2
unshare -m true 2>/dev/null || { echo "SKIP: no private mount namespace (unshare -m)"; exit 0; }
exec unshare -m sh -c '
set -e
mount --make-rprivate /
D=$(mktemp -d /tmp/noroom.XXXXXX)
# What the peer says goes beside the folder, which may be full.
O=$(mktemp -d /tmp/noroom-said.XXXXXX)
mount -t tmpfs -o size=64k,mode=755 tmpfs "$D"
case "$2" in
  tmpfull) dd if=/dev/zero of="$D/fill" bs=4k count=100 2>/dev/null || true ;;
  shmfull) mount -t tmpfs -o size=4k tmpfs /dev/shm ;;
  shmro) mount -t tmpfs -o ro tmpfs /dev/shm ;;
esac
export TESSARON_TMPDIR="$D"
timeout 20 "$1" idle 0 "-linkmode listen -linkprotocol SharedMemory" > "$O/out" 2> "$O/err" &
p=$!
i=0
# Until it has said a line, ended, or its segment record has stood a moment.
while [ $i -lt 100 ] && kill -0 $p 2>/dev/null && ! grep -q "^NAME\|^OPEN" "$O/out"; do
  if ls "$D"/*/ 2>/dev/null | grep -q "^tsshm-"; then sleep 0.5; break; fi
  sleep 0.1; i=$((i+1))
done
echo "LINES: $(grep "^NAME\|^OPEN" "$O/out" | tr "\n" " ")"
echo "ERR: $(cat "$O/err")"
echo "RECORDS WHILE LISTENING: $(cd "$D"/*/ 2>/dev/null && ls -s | grep "tsshm-" | tr "\n" " ")"
kill -HUP $p 2>/dev/null || true
wait $p 2>/dev/null || true
echo "RECORDS AFTER: $(cd "$D"/*/ 2>/dev/null && ls -s | grep "tsshm-" | tr "\n" " ")"
umount -l "$D"; rmdir "$D"; rm -rf "$O"
' sh "$PEER" "$CASE"
