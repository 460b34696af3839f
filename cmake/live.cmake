# Live value display and preferences: the colour manager, the value transformers, the unit
# strategies, the preferences window and the live view of the main window.
if(TR_FUZZ)
    return()
endif()

target_sources(tr_gui PRIVATE
    Common/LiveValueProperties.cpp
    Common/TRAppDelegateLive.cpp
    Common/ValueTransformer.cpp
    Reader/ColorManager.cpp
    Reader/FloatingPointFormatter.cpp
    Reader/LiveValueView.cpp
    Reader/RealtimePreferencesWindow.cpp
    Reader/RemUnitStrategy.cpp
    Reader/SvUnitStrategy.cpp
    resources/ui/LiveValueView.ui
    resources/ui/RealtimePreferencesWindow.ui
)

tr_gui_test(colormanager_test SOURCES tests/colormanager_test.cpp)
tr_gui_test(valuetransformer_test SOURCES tests/valuetransformer_test.cpp)
tr_gui_test(preferences_test SOURCES tests/preferences_test.cpp)
tr_gui_test(livevalue_test SOURCES tests/livevalue_test.cpp)
tr_gui_test(livedisplay_test SOURCES tests/livedisplay_test.cpp)

# The live display in a real window with the emulated dosimeter in real time: under Xvfb when
# it is installed, else (and under the sanitizers, where the X11 platform's D-Bus library leaks
# at exit) on the offscreen platform.
add_executable(live_window_test tests/live_window_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/QtTestMain.cpp)
target_link_libraries(live_window_test PRIVATE tr_gui tr_testsupport Qt6::Test)
find_program(TR_XVFB_RUN xvfb-run)
if(TR_XVFB_RUN AND NOT TR_SANITIZE)
    add_test(NAME live_window_test COMMAND ${CMAKE_SOURCE_DIR}/tests/gui/xvfb-desktop.sh
        $<TARGET_FILE:live_window_test>)
    set(live_window_platform xcb)
else()
    add_test(NAME live_window_test COMMAND live_window_test)
    set(live_window_platform offscreen)
endif()
set_tests_properties(live_window_test PROPERTIES TIMEOUT 120 ENVIRONMENT
    "QT_QPA_PLATFORM=${live_window_platform};TAVONRELIK_EMULATE=${TR_SAMPLES_DIR}/fw7.09-two-calibration-sets.dat")

if(TR_BENCH)
    add_executable(bench_live bench/bench_live.cpp)
    target_link_libraries(bench_live PRIVATE tr_gui benchmark::benchmark)
    set_target_properties(bench_live PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
