if(TR_FUZZ)
    return()
endif()

# The protocol model: device info, protocols, their events and the device base with the
# file device.
add_library(tr_model STATIC
    Reader/TRDeviceInfo.cpp
    Reader/TRProtocol.cpp
    Reader/TRProtocolEvent.cpp
    Reader/TRDevice.cpp
    Reader/TRFileDevice.cpp
)
target_include_directories(tr_model PUBLIC ${CMAKE_SOURCE_DIR}/Reader)
target_link_libraries(tr_model PUBLIC tr_parser tr_platform)

# Dates are read in the computer's time zone: run the same tests in two zones, one of them
# with summer time.
tr_test(model_test_utc SOURCES ${CMAKE_SOURCE_DIR}/tests/model_test.cpp LIBS tr_model ENV TZ=UTC)
tr_test(model_test_berlin SOURCES ${CMAKE_SOURCE_DIR}/tests/model_test.cpp LIBS tr_model
    ENV TZ=Europe/Berlin)

if(TR_BENCH)
    add_executable(bench_model ${CMAKE_SOURCE_DIR}/bench/bench_model.cpp)
    target_link_libraries(bench_model PRIVATE tr_model benchmark::benchmark)
    target_compile_definitions(bench_model PRIVATE TR_SAMPLES_DIR="${TR_SAMPLES_DIR}")
    set_target_properties(bench_model PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
