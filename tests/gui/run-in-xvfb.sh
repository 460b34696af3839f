#!/usr/bin/env bash
# Runs a scenario against the real program in a real X11 session (Xvfb with a window manager,
# Qt's xcb platform).
#
#   tests/gui/run-in-xvfb.sh SCENARIO PROGRAM [ARGS...]
#
# The scenario is a bash file sourced with the helpers of tests/gui/lib.sh; it starts the
# program with app_start, drives it and checks what it shows and logs. Each run gets folders
# of its own (settings, logs, runtime), so it never touches the user's. The scenario's exit
# status is the test's. Set TR_GUI_KEEP=1 to keep the run's folder for a look afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
    echo "usage: $0 SCENARIO PROGRAM [ARGS...]" >&2
    exit 2
fi
for tool in xvfb-run xdotool import; do
    command -v "$tool" >/dev/null || { echo "run-in-xvfb: $tool is missing (scripts/install-deps)" >&2; exit 2; }
done
scenario=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/tr-gui.XXXXXX")
if [ "${TR_GUI_KEEP:-0}" != 1 ]; then trap 'rm -rf "$work"' EXIT; else echo "run-in-xvfb: keeping $work"; fi
mkdir -p "$work/state" "$work/config" "$work/data" "$work/runtime"
chmod 700 "$work/runtime"
export TR_GUI_WORK="$work" TR_GUI_HELPERS="$here"
export XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/runtime"
export QT_QPA_PLATFORM=xcb
export TAVONRELIK_WINDOW_TEXTS="$work/window-texts"
unset WAYLAND_DISPLAY

"$here/xvfb-desktop.sh" \
    bash -c 'set -euo pipefail; . "$TR_GUI_HELPERS/lib.sh"; scenario=$1; shift; app_command=("$@"); . "$scenario"' \
    run-in-xvfb "$scenario" "$@"
