# Quitting right after the start, while the dosimeter is being connected: the connection phase
# ends where it is, and the program exits within a second of Ctrl+Q with status 0, no thread of
# ours left behind and no alert on the way out.
app_start
wait_for_log "USB Device Found"
app_key ctrl+q
app_wait_exit 20
expect_clean_exit
expect_exit_within 1000
wait_for_log "Application will Terminate" 1
if app_log | grep -q "Device Time offset"; then fail "the device was read after the quit"; fi
echo "quit_connecting: passed"
