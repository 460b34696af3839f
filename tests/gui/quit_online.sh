# Quitting while the live value runs: the online mode ends as its Stop ends it, and the program
# exits within a second of Ctrl+Q with status 0 and no thread of ours left behind.
# Environment: TR_EXPECTED_SERIAL (the serial number of the dump the program serves).
app_start
wait_for_shown serialNumberLabel "$TR_EXPECTED_SERIAL" 30
decline_clock_question
app_click startRateButton
wait_for_device_log "R" 10
sleep 4
app_key ctrl+q
app_wait_exit 20
expect_clean_exit
expect_exit_within 1000
wait_for_log "Application will Terminate" 1
echo "quit_online: passed"
