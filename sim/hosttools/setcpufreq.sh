#!/bin/sh
# Stand-in for the platform's frequency script (script/setcpufreq.sh below
# the install root): takes "enable up", "enable down" or "disable" and
# answers case "enable-up", "enable-down" or "disable" from
# script/scenario/setcpufreq/. Exit 0 done, 1 failed, 2 done with the
# frequency limit reached.
. "$(dirname "$(readlink -f "$0")")/faketool.sh"
case "$*" in
    "enable up") fake_answer setcpufreq enable-up "$@" ;;
    "enable down") fake_answer setcpufreq enable-down "$@" ;;
    "disable") fake_answer setcpufreq disable "$@" ;;
esac
fake_usage setcpufreq.sh "$*"
