if(TR_FUZZ)
    return()
endif()

# The serial driver layer: D2XX-shaped calls over the real line (libftdi1) or the emulated
# dosimeter (TAVONRELIK_EMULATE, and every device-link test).
add_library(tr_d2xx STATIC
    platform/ftd2xx.cpp
    platform/FtdiBackend.cpp
    platform/EmulatedDosimeter.cpp
)
target_include_directories(tr_d2xx PUBLIC ${CMAKE_SOURCE_DIR}/platform)
target_link_libraries(tr_d2xx PUBLIC tr_platform PRIVATE PkgConfig::LIBFTDI1 PkgConfig::LIBUSB)

tr_test(d2xx_test SOURCES tests/d2xx_test.cpp LIBS tr_d2xx PkgConfig::LIBUSB)
tr_test(d2xx_env_test SOURCES tests/d2xx_env_test.cpp LIBS tr_d2xx)
