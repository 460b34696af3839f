if(TR_FUZZ)
    return()
endif()

# The emulated dosimeter, its side of the hotplug layer, and the selector through which the
# application (TAVONRELIK_EMULATE, --emulate) and the tests put it in place of the converter.
# Nothing below it knows of it.
add_library(tr_emulator STATIC
    platform/EmulatedDosimeter.cpp
    platform/UsbHotplugEmulated.cpp
    platform/EmulationSelector.cpp
)
target_include_directories(tr_emulator PUBLIC ${CMAKE_SOURCE_DIR}/platform)
target_link_libraries(tr_emulator PUBLIC tr_d2xx tr_usbmonitor tr_platform)

tr_test(emulation_selector_test SOURCES tests/emulation_selector_test.cpp LIBS tr_emulator)

# The clock and faults of the environment in the real program and a real window (Xvfb with a
# window manager, xcb): the clock question at 91 s either way, the alert of a device unplugged
# during a read-out. Not under the sanitizers: the X11 platform plugin's D-Bus library leaks at
# exit, which is none of ours.
if(NOT TR_SANITIZE)
    add_test(NAME emulated_faults_window_test
        COMMAND ${CMAKE_SOURCE_DIR}/tests/gui/run-in-xvfb.sh
            ${CMAKE_SOURCE_DIR}/tests/gui/emulated_faults.sh
            $<TARGET_FILE:tavonrelik-reader> --emulate ${TR_SAMPLES_DIR}/fw7.09-two-calibration-sets.dat)
    set_tests_properties(emulated_faults_window_test PROPERTIES
        TIMEOUT 180 ENVIRONMENT "TR_EXPECTED_SERIAL=73205;TZ=Europe/Berlin")
endif()
