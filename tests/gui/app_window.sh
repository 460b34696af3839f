# The whole road with a real window: the emulated dosimeter arrives, its serial number is
# shown, the log holds the start line and the arrival, and closing the window ends the
# program with status 0 and no thread of ours left behind.
# Environment: TR_EXPECTED_SERIAL (the serial number of the dump the program serves).
app_start
wait_for_shown serialNumberLabel "$TR_EXPECTED_SERIAL" 30
wait_for_log "Application started Version: "
app_log | grep -qE '^Application started Version: [^ ]+ \([^)]+\) on Linux: [0-9]+\.[0-9]+\.[0-9]+$' ||
    fail "the start line is not as expected"
wait_for_log "USB Device Found"
# The dump's device clock lies in the past: the clock question is up on the main window, which
# takes no close request until it is answered. Escape declines it.
wait_for_log "Device Time offset: " 30
sleep 0.5
question=$(xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null | grep -vx "$APP_WINDOW" | tail -n 1)
[ -n "$question" ] || fail "the clock question did not appear"
xdotool windowfocus --sync "$question" 2>/dev/null || true
xdotool key --clearmodifiers Escape
wait_for_log "Device Time offset: User selected NO: Won't set time" 10
app_close
app_wait_exit 20
expect_clean_exit
wait_for_log "Application will Terminate" 1
echo "app_window: passed"
