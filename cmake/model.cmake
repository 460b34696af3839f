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

if(TR_FUZZ)
    # The model's own target: device info, protocols, the events walk, the file device.
    add_executable(fuzz_model fuzz/fuzz_model.cpp tests/support/DumpBuilder.cpp)
    target_include_directories(fuzz_model PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
    target_link_libraries(fuzz_model PRIVATE tr_model)
    target_link_options(fuzz_model PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(fuzz_model PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    return()
endif()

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

# Every result of the parser and the events walk for the samples, the fuzz seeds and generated
# dumps, against hashes kept in the test. A fixed zone with summer time: time stamps carry it.
tr_test(model_golden_test SOURCES ${CMAKE_SOURCE_DIR}/tests/parser_golden_test.cpp LIBS tr_model
    ENV TZ=Europe/Berlin)
target_include_directories(model_golden_test PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
target_compile_definitions(model_golden_test PRIVATE
    TR_FUZZ_SEEDS_DIR="${CMAKE_SOURCE_DIR}/fuzz/seeds")
