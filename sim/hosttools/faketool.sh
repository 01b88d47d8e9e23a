# Shared body of the host-tool stand-ins (sourced by each tool script).
#
# A stand-in answers each call from its scenario folder, "scenario/<tool>/"
# beside the name it was called by ($0), so a test or a local run lays out
# the answers in the folder it puts first on the tool search path (links to
# these scripts, and the scenario). For one case of a call:
#   <case>.out     printed on standard output
#   <case>.rc      exit status (default 0; 1 when there is no .out either)
#   <case>.sleep   seconds to wait first
#   <case>.signal  signal the stand-in sends itself after printing
# Every call is appended, arguments joined by blanks, to scenario/<tool>.calls.
# A tool that sets fake_default before it calls fake_answer prints that text
# and succeeds for a case the scenario does not name.

fake_answer() {
    fake_tool=$1
    fake_case=$2
    shift 2
    fake_dir="${0%/*}/scenario/$fake_tool"
    printf '%s\n' "$*" >> "${0%/*}/scenario/$fake_tool.calls" 2>/dev/null
    if [ -f "$fake_dir/$fake_case.sleep" ]; then sleep "$(cat "$fake_dir/$fake_case.sleep")"; fi
    fake_rc=0
    if [ -f "$fake_dir/$fake_case.out" ]; then
        cat "$fake_dir/$fake_case.out"
    elif [ -n "${fake_default+set}" ]; then
        [ -n "$fake_default" ] && printf '%s\n' "$fake_default"
    elif [ ! -f "$fake_dir/$fake_case.rc" ]; then
        echo "$fake_tool: no answer for '$fake_case'" >&2
        fake_rc=1
    fi
    if [ -f "$fake_dir/$fake_case.signal" ]; then kill -s "$(cat "$fake_dir/$fake_case.signal")" $$; fi
    if [ -f "$fake_dir/$fake_case.rc" ]; then fake_rc=$(cat "$fake_dir/$fake_case.rc"); fi
    exit "$fake_rc"
}

fake_usage() {
    echo "$1: invalid arguments: $2" >&2
    exit 2
}

# The case of a call named by its arguments: joined by "-", every "/"
# dropped ("/c0 show nolog" -> "c0-show-nolog"), for tools whose calls vary
# too much to list.
fake_joined_case() {
    fake_joined=""
    for fake_arg in "$@"; do
        fake_arg=$(printf '%s' "$fake_arg" | tr -d '/')
        fake_joined="${fake_joined:+$fake_joined-}$fake_arg"
    done
    printf '%s' "$fake_joined"
}

# The case of a call named by its arguments with their leading dashes
# dropped, joined by "-" ("-d 3b:00.0 --show_module" -> "d-3b:00.0-show_module").
fake_dashless_case() {
    fake_joined=""
    for fake_arg in "$@"; do
        fake_arg=$(printf '%s' "$fake_arg" | sed 's/^-*//' | tr -d '/')
        fake_joined="${fake_joined:+$fake_joined-}$fake_arg"
    done
    printf '%s' "$fake_joined"
}
