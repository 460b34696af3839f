if(TR_FUZZ)
    return()
endif()

# The serial device link: the attached dosimeter and the parser of its online-mode lines.
add_library(tr_device STATIC
    Reader/TRUSBDevice.cpp
    Reader/TRUSBDeviceTransfer.cpp
    Reader/TRUSBDeviceClock.cpp
    Reader/TRUSBDeviceOnline.cpp
    Reader/TRUSBDeviceTermination.cpp
    Reader/DeviceOnlineOutputValueTransformer.cpp
)
target_include_directories(tr_device PUBLIC ${CMAKE_SOURCE_DIR}/Reader)
target_link_libraries(tr_device PUBLIC tr_model tr_d2xx tr_platform)

# Every device-link test runs in virtual time against the emulated dosimeter, in one time zone
# with summer time so that the clock command's local time is tested where it differs from UTC.
foreach(part connection transfer clock online line)
    tr_test(usbdevice_${part}_test
        SOURCES tests/usbdevice_${part}_test.cpp
        LIBS tr_device tr_emulator
        ENV TZ=Europe/Berlin
        TIMEOUT 60)
endforeach()
target_sources(usbdevice_line_test PRIVATE tests/usbdevice_public_header.cpp)

# The transfer of the largest sample in real time over the emulated line.
if(TR_BENCH)
    add_executable(bench_transfer bench/bench_transfer.cpp)
    target_link_libraries(bench_transfer PRIVATE tr_device tr_emulator benchmark::benchmark)
    target_compile_definitions(bench_transfer PRIVATE TR_SAMPLES_DIR="${TR_SAMPLES_DIR}")
    set_target_properties(bench_transfer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
