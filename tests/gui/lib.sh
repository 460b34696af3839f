# Helpers for real-window scenarios; sourced by tests/gui/run-in-xvfb.sh, which sets
# app_command (the program and its arguments) and the run's folders.
#
#   app_start [ARGS...]          start the program (extra arguments appended), wait until its
#                                main window is mapped; sets APP_PID and APP_WINDOW
#   wait_for_shown NAME TEXT [S] wait until the label NAME shows TEXT (the window's text dump)
#   wait_for_log TEXT [S]        wait until the application log holds a line containing TEXT
#   wait_for_device_log LINE [S] wait until the device-traffic log holds the line LINE
#   app_key KEYS                 type keys into the main window (xdotool syntax: ctrl+q);
#                                sets APP_KEY_NS (the time once the keys are sent)
#   app_click NAME               click the main window's button NAME
#   app_close                    ask the main window to close, as a window manager does
#   app_wait_exit [S]            wait for the program to end; sets APP_STATUS and APP_EXIT_NS
#   expect_exit_within MS        the program ended at most MS milliseconds after app_key
#   expect_clean_exit            exit status 0 and no thread of ours left behind
#   screenshot FILE              save the main window as an image
#   fail MESSAGE                 end the scenario with an error (the program is killed)

APP_PID=""
APP_WINDOW=""
APP_STATUS=""
APP_KEY_NS=""
APP_EXIT_NS=""
APP_OUTPUT="$TR_GUI_WORK/output"

fail() {
    echo "FAIL: $*" >&2
    if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then kill -9 "$APP_PID" 2>/dev/null || true; fi
    echo "--- program output" >&2
    cat "$APP_OUTPUT" >&2 2>/dev/null || true
    echo "--- application log" >&2
    app_log >&2 || true
    exit 1
}

app_start() {
    "${app_command[@]}" "$@" >"$APP_OUTPUT" 2>&1 &
    APP_PID=$!
    APP_WINDOW=$(timeout 30 xdotool search --sync --onlyvisible --pid "$APP_PID" 2>/dev/null | head -n 1) ||
        fail "the main window did not appear"
    [ -n "$APP_WINDOW" ] || fail "the main window did not appear"
}

# The application log's files: "<application id> <date>.log" in the state folder.
app_log() {
    local file
    for file in "$XDG_STATE_HOME"/*/*.log; do
        [ -e "$file" ] || continue
        case "$(basename "$file")" in device*) continue ;; esac
        cat "$file"
    done
}

# The device traffic: "device.log" (and its rolled successors) in the same folder.
device_log() {
    local file
    for file in "$XDG_STATE_HOME"/*/device*.log; do
        [ -e "$file" ] && cat "$file"
    done
    return 0
}

# Runs a command every 0.1 s until it succeeds; false when SECONDS have passed without.
poll_for() {
    local seconds=$1 i
    shift
    for ((i = 0; i < seconds * 10; i++)); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

device_log_has_line() { device_log | grep -qxF -- "$1"; }
window_shows() { grep -qxF "$(printf '%s\t%s' "$1" "$2")" "$TAVONRELIK_WINDOW_TEXTS" 2>/dev/null; }
app_log_has() { app_log | grep -qF -- "$1"; }

wait_for_device_log() {
    local line=$1 seconds=${2:-30}
    poll_for "$seconds" device_log_has_line "$line" ||
        fail "the device-traffic log has no line \"$line\" within ${seconds} s"
}

wait_for_shown() {
    local name=$1 text=$2 seconds=${3:-30}
    poll_for "$seconds" window_shows "$name" "$text" && return 0
    echo "--- window texts" >&2
    cat "$TAVONRELIK_WINDOW_TEXTS" >&2 2>/dev/null || true
    fail "$name did not show \"$text\" within ${seconds} s"
}

wait_for_log() {
    local text=$1 seconds=${2:-30}
    poll_for "$seconds" app_log_has "$text" ||
        fail "the application log has no \"$text\" within ${seconds} s"
}

app_key() {
    xdotool windowfocus --sync "$APP_WINDOW" 2>/dev/null || true
    xdotool key --clearmodifiers "$1"
    APP_KEY_NS=$(date +%s%N)
}

# Where a button is comes with the window's texts: "button NAME<TAB>X Y", its centre.
app_click() {
    local name=$1 position
    position=$(grep -F "$(printf 'button %s\t' "$name")" "$TAVONRELIK_WINDOW_TEXTS" 2>/dev/null | tail -n 1 | cut -f 2)
    [ -n "$position" ] || fail "the window shows no button $name"
    xdotool mousemove --window "$APP_WINDOW" ${position} click 1
}

# The sample dumps' device clocks lie in the past, so the clock question comes up on the main
# window once the device is read; the window takes no close request until it is answered.
decline_clock_question() {
    local question
    wait_for_log "Device Time offset: " 30
    sleep 0.5
    question=$(xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null | grep -vx "$APP_WINDOW" | tail -n 1)
    [ -n "$question" ] || fail "the clock question did not appear"
    xdotool windowfocus --sync "$question" 2>/dev/null || true
    xdotool key --clearmodifiers Escape
    wait_for_log "Device Time offset: User selected NO: Won't set time" 10
}

app_close() {
    /usr/bin/python3 "$TR_GUI_HELPERS/xclose.py" "$APP_WINDOW"
}

app_wait_exit() {
    local seconds=${1:-20} i
    # Polled finely enough to time the exit.
    for ((i = 0; i < seconds * 50; i++)); do
        if ! kill -0 "$APP_PID" 2>/dev/null; then
            APP_EXIT_NS=$(date +%s%N)
            APP_STATUS=0
            wait "$APP_PID" || APP_STATUS=$?
            return 0
        fi
        sleep 0.02
    done
    fail "the program did not end within ${seconds} s"
}

expect_exit_within() {
    local limit=$1 took
    [ -n "$APP_KEY_NS" ] && [ -n "$APP_EXIT_NS" ] || fail "expect_exit_within needs app_key and app_wait_exit"
    took=$(((APP_EXIT_NS - APP_KEY_NS) / 1000000))
    echo "the program ended $took ms after the keys"
    [ "$took" -le "$limit" ] || fail "the program ended $took ms after the keys, more than $limit ms"
}

# The program names every thread it starts "TR..." and reports any still running at its very
# end ("Threads left at exit: ...") on standard error.
expect_clean_exit() {
    [ "$APP_STATUS" = 0 ] || fail "exit status $APP_STATUS"
    if grep -q "Threads left at exit" "$APP_OUTPUT"; then fail "$(grep "Threads left at exit" "$APP_OUTPUT")"; fi
    if grep -q "still running at shutdown" "$APP_OUTPUT"; then fail "a task was still running at shutdown"; fi
    return 0
}

screenshot() {
    import -window "$APP_WINDOW" "$1"
}
