#!/bin/sh
# Installs the Debian packages that building and testing KorvaneScript need.
set -e
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq \
  g++ cmake make clang libclang-rt-14-dev \
  libboost-program-options-dev libboost-filesystem-dev libboost-dev \
  nlohmann-json3-dev \
  libcurl4-openssl-dev libssl-dev liboauth-dev uuid-dev libncurses-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libzmq3-dev \
  python3 python3-oauthlib python3-mpmath openssl ca-certificates \
  tmux icu-devtools util-linux iproute2 procps coreutils strace \
  avahi-daemon avahi-utils libavahi-client-dev dbus >/dev/null
