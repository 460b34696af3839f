# Saves the main window with the emulated dosimeter connected (TR_SCREENSHOT names the file).
app_start
wait_for_shown serialNumberLabel "$TR_EXPECTED_SERIAL" 30
decline_clock_question
sleep 0.5
screenshot "$TR_SCREENSHOT"
app_close
app_wait_exit 20
expect_clean_exit
echo "screenshot: $TR_SCREENSHOT"
