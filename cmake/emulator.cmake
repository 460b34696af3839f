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
