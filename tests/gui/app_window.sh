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
decline_clock_question
app_close
app_wait_exit 20
expect_clean_exit
wait_for_log "Application will Terminate" 1
echo "app_window: passed"
