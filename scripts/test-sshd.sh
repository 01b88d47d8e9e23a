#!/usr/bin/env bash
# Gives the SFTP tests their own sshd (testsupport/SshServer.h), run by what
# runs the tests (scripts/test.sh, scripts/stress-tests.sh), never by run.sh:
# the sshd of an installed openssh-server package when the host has one,
# else the package unpacked into build/openssh-server with apt-get download
# and dpkg-deb -x, so that no SSH daemon gets enabled on the host. Only that
# download needs the package registry, once per tree.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

sshd_root="$here/../build/openssh-server"
[[ -x "$sshd_root/usr/sbin/sshd" ]] && exit 0
status=$(dpkg-query -W -f='${Status}' openssh-server 2>/dev/null || true)
[[ "$status" == "install ok installed" && -x /usr/sbin/sshd ]] && exit 0

echo "Unpacking openssh-server into build/openssh-server"
apt-get update -qq 2>/dev/null || true
fetch=$(mktemp -d)
trap 'rm -rf "$fetch"' EXIT
chmod 755 "$fetch"  # apt fetches as its own user
(cd "$fetch" && apt-get download -qq openssh-server)
mkdir -p "$sshd_root"
dpkg-deb -x "$fetch"/openssh-server_*.deb "$sshd_root"
