#!/usr/bin/env bash
# Runs the agent on this machine against the BMC simulator, until Ctrl-C:
#   scripts/run.sh [INSTALL_ROOT]
# Installs what is missing, builds (release) the programs and libraries the
# install holds, installs into INSTALL_ROOT (a folder named kelo in a
# temporary folder, removed at the end, when none is given), starts the BMC
# simulator (IPMI on a socket standing in for the host-link character
# device, its Redfish side on 127.0.0.1) and the supervisor Manager in cdev
# mode, and prints the agent's Redfish URL and the agent token the simulator
# fetched. The host's own inventory is served; its service and module
# commands are not run: in the agent's own mount namespace, recording
# stand-ins (sim/hosttools) cover /usr/local/sbin, the first folder of the
# agent's tool path. The ip stand-in there passes reads to the real ip and
# refuses changes. Needs root: the agent starts as root and drops to its
# own system user (Kelo_user), made here when it is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [[ $(id -u) -ne 0 ]]; then
  echo "run.sh: run it as root (the agent starts as root and drops to its user)" >&2
  exit 1
fi

# The native libraries find their install root as the nearest folder named
# "kelo" above the running program; a root named otherwise silently loses
# the shared-memory cache (temporary log levels fail).
if [[ $# -ge 1 && $(basename "$1") != kelo ]]; then
  echo "run.sh: the install root must be a folder named kelo (for example /opt/kelo), not '$1'" >&2
  exit 1
fi
scripts/install-deps.sh

shipped_setting() { sed -n "s/^$1=//p" config/Kelo.ini | head -n 1; }
# The agent's own system user. The request channel trusts root and this
# user alone, so the agent never runs as an account other daemons share
# (nobody): each of them would be a trusted peer. Made when missing, without
# a home or a login shell.
user=$(shipped_setting Kelo_user)
if [[ -z $user || $user == root || $user == nobody ]] ||
  { id -u "$user" >/dev/null 2>&1 && [[ $(id -u "$user") -eq 0 || $(id -u "$user") -eq 65534 ]]; }; then
  echo "run.sh: Kelo_user '$user' is not an account of the agent's own; set one in config/Kelo.ini" >&2
  exit 1
fi
if ! id -u "$user" >/dev/null 2>&1; then
  echo "run.sh: making the agent's system user '$user'"
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi

# Ports of the agent (HTTPS server, request channel) and of the simulated
# BMC's Redfish side; the relay stand-in maps each port to itself.
http_port=$(shipped_setting Kelo_http_server_port)
socket_port=$(shipped_setting Kelo_socket_port)
bmc_port=40443
check_ports() {
  local port
  for port in "$http_port" "$socket_port" "$bmc_port"; do
    if ss -Hltn "sport = :$port" | grep -q .; then
      echo "run.sh: port $port is in use; stop what holds it first" >&2
      exit 1
    fi
  done
}
# Before the build, so a busy port costs no build; again before the start.
check_ports

source scripts/configs.sh
kelo_use_ccache "$top"
kelo_config release
build=$top/build/release
cmake -S . -B "$build" -G Ninja "${kelo_cmake_args[@]}" >/dev/null
# What the install holds (the programs and native libraries) and the BMC
# simulator; the tests and tools are not needed for a run.
# One target a line, so that adding one is a one-line change.
targets=(
  Manager
  Monitor
  Kelo_RedfishMain
  kelocli
  agentutil
  certload
  diskagent
  opticmod
  relay_cdevrelay
  relay_tcprelay
  relay_udprelay
  relay_manager
  oblotool
  CfgMerge
  DiskHealth
  OamRefresh
  meshprobe
  linkoam
  zil
  zilctl
  kelo-bmc-sim
  Sigvet
  kelo-https-scheme
)
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"

if [[ $# -ge 1 ]]; then
  mkdir -p "$1"
  root=$(cd "$1" && pwd)
  holder=""
  temporary=0
else
  holder=$(mktemp -d /tmp/kelo-run.XXXXXX)
  root=$holder/kelo
  mkdir "$root"
  temporary=1
fi
# The Redfish server reads its tree after dropping to the agent user.
chmod 0755 "$root" ${holder:+"$holder"}
cmake --install "$build" --prefix "$root" >/dev/null

bmc_socket=$root/bmc.sock
sed -i -e "s|^Kelo_cdev=.*|Kelo_cdev=$bmc_socket|" -e 's/^Kelo_network_type=.*/Kelo_network_type=cdev/' \
  -e "s/^Kelo_user=.*/Kelo_user=$user/" "$root/config/Kelo.ini"
# The agent serves its install root as Managers/Kelo/Base's Path.
sed -i -e "s|^Kelo_path=.*|Kelo_path=$root|" "$root/config/Kelo.ini"

# Stand-ins: the relay manager of the install root, and the service and
# module commands in the folder laid over /usr/local/sbin.
ln -sf "$top/sim/hosttools/manager" "$root/bin/manager"
fakes=$root/hosttools
mkdir -p "$fakes/scenario" "$root/bin/scenario"
for tool in systemctl service ping rmmod modinfo; do ln -sf "$top/sim/hosttools/recorder" "$fakes/$tool"; done
ln -sf "$top/sim/hosttools/modprobe" "$fakes/modprobe"

# ip: the ports are served from what the real ip reads (link state,
# addresses, routes); whatever would change the host is recorded and
# refused.
ln -sf "$top/sim/hosttools/readonly-ip" "$fakes/ip"

# The scheme as the Redfish server itself decides it.
scheme=$("$build/bin/kelo-https-scheme" "$root")
url="$scheme://127.0.0.1:$http_port/redfish/v1/Sms/1/Systems/1"

manager_pid=""
sim_pid=""
stopping=0
programs_left() {
  # Every process running one of the install root's programs.
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}; pid=${pid%/exe}
    [[ $(readlink "$exe" 2>/dev/null) == "$root"/bin/* ]] && echo "$pid"
  done
  return 0
}
stop_all() {
  [[ $stopping == 1 ]] && return
  stopping=1
  trap '' INT TERM
  if [[ -n $manager_pid ]] && kill -0 "$manager_pid" 2>/dev/null; then
    echo "run.sh: stopping the agent"
    # The supervisor ends itself with SIGKILL; the shell's notice of it is
    # no error.
    {
      kill -TERM "$manager_pid" || true
      for _ in $(seq 90); do kill -0 "$manager_pid" || break; sleep 1; done
      kill -KILL "$manager_pid" || true
      wait "$manager_pid" || true
    } 2>/dev/null
  fi
  local pid
  for pid in $(programs_left); do kill -KILL "$pid" 2>/dev/null || true; done
  if [[ -n $sim_pid ]]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  local calls
  for calls in "$fakes"/scenario/*.calls "$root"/bin/scenario/*.calls; do
    [[ -f $calls ]] || continue
    echo "run.sh: recorded, not run: $(basename "$calls" .calls): $(sort "$calls" | uniq -c | sed 's/^ *//' | paste -sd ';' -)"
  done
  if [[ $temporary == 1 ]]; then
    rm -rf "$holder"
  else
    echo "run.sh: logs in $root/log"
  fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# The simulator's own output: frames are dropped (the token answer is among
# them), the rest is shown; a new agent token comes with the curl line.
show_simulator() {
  # Ctrl-C must not cut the simulator's output before the agent unregisters.
  trap '' INT
  local line token
  while IFS= read -r line; do
    case $line in
      "< "* | "> "* | *"no token answer"*) ;;
      "kelo-bmc-sim: agent token "*)
        token=${line#kelo-bmc-sim: agent token }
        echo "run.sh: the BMC simulator fetched the agent token: $token"
        echo "  curl -k -H \"X-Auth-Token: $token\" $url"
        ;;
      *) echo "$line" ;;
    esac
  done
}
# The build may have taken minutes: whatever took a port meanwhile is
# reported now, by its port, not as a failed start.
check_ports
# Each in a session of its own: Ctrl-C reaches this script alone, which
# stops them in order.
setsid "$build/bin/kelo-bmc-sim" --socket "$bmc_socket" --mode cdev --redfish-port "$bmc_port" \
  --token-request-every 3 > >(show_simulator) 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [[ -S $bmc_socket ]] && break; sleep 0.1; done
[[ -S $bmc_socket ]] || { echo "run.sh: the BMC simulator did not start" >&2; exit 1; }

# A given root may hold the log of an earlier run.
log_start=$(( $(stat -c %s "$root/log/common.log" 2>/dev/null || echo 0) + 1 ))
echo "run.sh: install root $root; starting the supervisor (Ctrl-C stops everything)"
setsid unshare --mount --propagation private -- \
  sh -c 'mount --bind "$1" /usr/local/sbin && exec "$2"' sh "$fakes" "$root/bin/Manager" &
manager_pid=$!

registered=""
for _ in $(seq 240); do
  registered=$(tail -c +"$log_start" "$root/log/common.log" 2>/dev/null | grep -m 1 "Kelo register to Tarn successfully" || true)
  [[ -n $registered ]] && break
  kill -0 "$manager_pid" 2>/dev/null || break
  sleep 1
done
if [[ -n $registered ]]; then
  echo "run.sh: registered: ${registered##*] }"
  echo "run.sh: Redfish service at $url"
else
  echo "run.sh: no registration yet; see $root/log/common.log" >&2
fi

status=0
wait "$manager_pid" || status=$?
if [[ $stopping == 0 ]]; then
  echo "run.sh: the supervisor ended (status $status); see $root/log" >&2
  temporary=0
  exit 1
fi
