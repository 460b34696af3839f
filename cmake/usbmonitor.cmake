if(TR_FUZZ)
    return()
endif()

# The USB monitor and the thin hotplug layer under it (libusb, or a source installed in its
# place: the emulated dosimeter's, see cmake/emulator.cmake).
add_library(tr_usbmonitor STATIC
    Reader/USBMonitor.cpp
    platform/UsbHotplug.cpp
)
target_include_directories(tr_usbmonitor PUBLIC ${CMAKE_SOURCE_DIR}/Reader ${CMAKE_SOURCE_DIR}/platform)
# Public for LibusbApi.h, through which tests stand in for the bus.
target_link_libraries(tr_usbmonitor PUBLIC tr_platform PkgConfig::LIBUSB)

tr_test(usbmonitor_test SOURCES tests/usbmonitor_test.cpp LIBS tr_usbmonitor tr_emulator)
