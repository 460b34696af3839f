if(TR_FUZZ)
    return()
endif()

# The USB monitor and the thin hotplug layer under it (libusb, or the emulated dosimeter).
add_library(tr_usbmonitor STATIC
    Reader/USBMonitor.cpp
    platform/UsbHotplug.cpp
)
target_include_directories(tr_usbmonitor PUBLIC ${CMAKE_SOURCE_DIR}/Reader ${CMAKE_SOURCE_DIR}/platform)
# Public for LibusbApi.h, through which tests stand in for the bus.
target_link_libraries(tr_usbmonitor PUBLIC tr_platform PkgConfig::LIBUSB)
# The emulated dosimeter lives in the serial driver layer.
if(TARGET tr_d2xx)
    target_sources(tr_usbmonitor PRIVATE platform/UsbHotplugEmulated.cpp)
    target_compile_definitions(tr_usbmonitor PUBLIC TR_HAVE_EMULATED_DOSIMETER=1)
    target_link_libraries(tr_usbmonitor PUBLIC tr_d2xx)
endif()

tr_test(usbmonitor_test SOURCES tests/usbmonitor_test.cpp LIBS tr_usbmonitor)
