# The emulated dosimeter's clock and faults set from outside, as a user sets them for --emulate:
# a device clock 91 s ahead or behind brings up the clock question and one 30 s off does not;
# a device unplugged a second into the protocol brings up the alert that it was unplugged during
# the transfer; a device that sends noise without end from "b" on is given up once a cancel has
# sent ESC long enough, with the failure alert. The program also ignores SIGXFSZ, so that a
# file-size limit fails a write instead of ending the program.
# Environment: TR_EXPECTED_SERIAL (the serial number of the dump the program serves);
# TR_SCREENSHOT_DIR (optional) keeps the pictures of the questions and the alerts.

shots=${TR_SCREENSHOT_DIR:-$TR_GUI_WORK}
mkdir -p "$shots"

# Each run starts with empty logs, so that it reads only its own lines.
fresh_run() {
    rm -rf "${XDG_STATE_HOME:?}"/* "$TAVONRELIK_WINDOW_TEXTS"
}

# The window of the program other than the main window that appears within S seconds.
other_window() {
    local seconds=${1:-10} i window
    for ((i = 0; i < seconds * 10; i++)); do
        window=$(xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null | grep -vx "$APP_WINDOW" | tail -n 1) || true
        if [ -n "$window" ]; then
            echo "$window"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

answer_with() {
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    xdotool key --clearmodifiers "$2"
}

end_run() {
    app_close
    app_wait_exit 20
    expect_clean_exit
}

# --- The clock question at 91 s either way, none at 30 s ---
for offset in 91 -91; do
    fresh_run
    TAVONRELIK_EMULATE_CLOCK_OFFSET=$offset app_start
    wait_for_log "Device Time offset: " 30
    # The reader sees the offset a moment after the device sent its clock, in whole seconds.
    seen=$(app_log | sed -n 's/.*Device Time offset: \(-\{0,1\}[0-9]*\) sec\..*/\1/p' | head -n 1)
    off_by=$((${seen:-0} - offset))
    [ -n "$seen" ] && [ "${off_by#-}" -le 1 ] || fail "offset $offset was seen as \"$seen\""
    question=$(other_window 10) || fail "the clock question did not appear for $offset s"
    sleep 0.5
    import -window root "$shots/clock-question-$offset.png"
    if [ "$offset" = 91 ]; then
        # The program's own set-up: SIGXFSZ (25) is ignored.
        mask=$(sed -n 's/^SigIgn:\s*//p' "/proc/$APP_PID/status")
        (((0x$mask >> 24) & 1)) || fail "SIGXFSZ is not ignored (SigIgn $mask)"
    fi
    answer_with "$question" Escape
    wait_for_log "Device Time offset: User selected NO: Won't set time" 10
    end_run
done

fresh_run
TAVONRELIK_EMULATE_CLOCK_OFFSET=30 app_start
wait_for_shown serialNumberLabel "$TR_EXPECTED_SERIAL" 30
sleep 1
if app_log | grep -qF "Device Time offset: "; then fail "a clock 30 s off brought up the question"; fi
if other_window 1 >/dev/null; then fail "a window other than the main window appeared at 30 s"; fi
end_run

# "Save Workbook…" of the device into a file of the run's folder.
read_out_to() {
    local panel
    wait_for_shown deviceStateLabel "Connected" 10
    app_key ctrl+s
    panel=$(other_window 10) || fail "the save panel did not appear"
    sleep 0.5
    answer_with "$panel" ctrl+a
    xdotool type --delay 20 "$1"
    answer_with "$panel" Return
}

# --- Unplugged a second into the protocol ---
fresh_run
TAVONRELIK_EMULATE_UNPLUG=b+1 app_start
wait_for_shown serialNumberLabel "$TR_EXPECTED_SERIAL" 30
decline_clock_question
read_out_to "$TR_GUI_WORK/unplugged.xlsx"
wait_for_log "USB Device Removed" 30
wait_for_log "device detached while transfering data" 10
alert=$(other_window 10) || fail "the alert did not appear"
wait_for_shown deviceStateLabel "No device" 10
sleep 0.5
import -window root "$shots/unplugged-alert.png"
answer_with "$alert" Return
[ ! -e "$TR_GUI_WORK/unplugged.xlsx" ] || fail "a workbook was written"
end_run

# --- Noise from "b" on that ESC does not stop: a cancel gives the line up and fails the device ---
fresh_run
TAVONRELIK_EMULATE_NOISE_FROM=b app_start
wait_for_shown serialNumberLabel "$TR_EXPECTED_SERIAL" 30
decline_clock_question
read_out_to "$TR_GUI_WORK/noise.xlsx"
wait_for_shown progressLabel "Reading the protocol…" 30
sleep 1
app_key Escape
wait_for_log "Device still sending after 100 ESC; giving up the line" 30
alert=$(other_window 10) || fail "the failure alert did not appear"
wait_for_shown deviceStateLabel "Failed" 10
wait_for_shown failureLabel "The dosimeter sends characters without end instead of answering, and does not stop when asked. Unplug it and plug it in again." 10
sleep 0.5
import -window root "$shots/unstoppable-alert.png"
answer_with "$alert" Return
end_run
echo "emulated_faults: passed"
