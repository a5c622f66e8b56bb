#!/bin/sh
# Compiler and linker launcher that logs the CPU time of every run, to see
# where a build's time goes:
#   cmake -S . -B /tmp/t -DKS_SANITIZE=ON \
#     -DCMAKE_{C,CXX}_COMPILER_LAUNCHER=$PWD/tools/timed-launcher.sh \
#     -DCMAKE_{C,CXX}_LINKER_LAUNCHER=$PWD/tools/timed-launcher.sh
#   KS_TIME_LOG=/tmp/t.log CCACHE_DISABLE=1 cmake --build /tmp/t -j2
#   tools/build_times.py /tmp/t.log
# Each line of the log: user seconds, system seconds, wall seconds, output.
out=unknown
prev=
for a in "$@"; do
  if [ "$prev" = "-o" ]; then out=$a; fi
  prev=$a
done
exec /usr/bin/time -a -o "${KS_TIME_LOG:-/tmp/ks-times.log}" -f "%U %S %e $out" "$@"
