#!/usr/bin/env bash
# Runs a command in a fresh X server as a desktop user has it: Xvfb with Debian's openbox as
# the window manager, which places and decorates windows and takes some keys and clicks for
# itself. Without openbox the command runs in the bare X server.
#
#   tests/gui/xvfb-desktop.sh COMMAND [ARGS...]
#
# TR_GUI_SCREEN sets the screen (default 1280x800x24); TR_GUI_WM=none leaves the manager out.
set -euo pipefail
if [ $# -lt 1 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
exec xvfb-run -a -s "-screen 0 ${TR_GUI_SCREEN:-1280x800x24}" bash -c '
    wm=""
    if [ "${TR_GUI_WM:-openbox}" != none ] && command -v openbox >/dev/null; then
        openbox --sm-disable >/dev/null 2>&1 &
        wm=$!
        # Windows mapped before the manager has taken the screen would stay undecorated.
        for _ in $(seq 50); do
            xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
            sleep 0.1
        done
    fi
    status=0
    "$@" || status=$?
    [ -z "$wm" ] || kill "$wm" 2>/dev/null || true
    exit "$status"
' xvfb-desktop "$@"
