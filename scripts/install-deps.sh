#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps/*.txt that are missing.
#   scripts/install-deps.sh bench   also those of scripts/deps/bench/*.txt (measuring only)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=("$here"/deps/*.txt)
[[ "${1:-}" == bench ]] && lists+=("$here"/deps/bench/*.txt)
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^[[:space:]]*$/d' "${lists[@]}" | awk '{print $1}' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
fi
export DEBIAN_FRONTEND=noninteractive
updated=0
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  [[ -n "$sudo" ]] && ! command -v sudo >/dev/null && { echo "root or sudo is needed to install: ${missing[*]}" >&2; exit 1; }
  $sudo apt-get update -qq
  updated=1
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The SFTP tests run their own sshd. The server package is unpacked below the
# build folder and never installed, so no SSH daemon gets enabled on the host.
sshd_root="$here/../build/openssh-server"
if [[ ! -x "$sshd_root/usr/sbin/sshd" ]]; then
  echo "Unpacking openssh-server into build/openssh-server"
  [[ $updated -eq 1 ]] || apt-get update -qq 2>/dev/null || true
  fetch=$(mktemp -d)
  chmod 755 "$fetch"  # apt fetches as its own user
  (cd "$fetch" && apt-get download -qq openssh-server)
  mkdir -p "$sshd_root"
  dpkg-deb -x "$fetch"/openssh-server_*.deb "$sshd_root"
  rm -rf "$fetch"
fi
