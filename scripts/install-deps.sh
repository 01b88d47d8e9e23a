#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps/*.txt that are missing;
# with every one of them installed it needs no network (run.sh runs it).
# The SFTP tests' sshd is scripts/test-sshd.sh's work.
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
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  [[ -n "$sudo" ]] && ! command -v sudo >/dev/null && { echo "root or sudo is needed to install: ${missing[*]}" >&2; exit 1; }
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

