if(TR_FUZZ)
    return()
endif()

# The serial driver layer: D2XX-shaped calls over the real line (libftdi1) or over a backend
# installed in its place (the emulated dosimeter of cmake/emulator.cmake, test fakes).
add_library(tr_d2xx STATIC
    platform/ftd2xx.cpp
    platform/FtdiBackend.cpp
)
target_include_directories(tr_d2xx PUBLIC ${CMAKE_SOURCE_DIR}/platform)
target_link_libraries(tr_d2xx PUBLIC tr_platform PRIVATE PkgConfig::LIBFTDI1 PkgConfig::LIBUSB)

# The emulator's own tests run against the driver functions as well.
tr_test(d2xx_test SOURCES tests/d2xx_test.cpp LIBS tr_d2xx tr_emulator PkgConfig::LIBUSB)
