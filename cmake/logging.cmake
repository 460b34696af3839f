# The logging outputs and their set-up: rolling files with naming policies, the system log, the
# capture of the process's own system-log messages. Built into tr_platform in every build.
target_sources(tr_platform PRIVATE
    platform/LogFormatter.cpp
    platform/LogContextFilterFormatter.cpp
    platform/TRDeviceFileFormatter.cpp
    platform/LogFileManager.cpp
    platform/TRDeviceLogFileManager.cpp
    platform/LogFileOutput.cpp
    platform/LogSystemOutput.cpp
    platform/LogProblem.cpp
    platform/LogCapture.cpp
    platform/LogSetup.cpp
)
target_link_libraries(tr_platform PUBLIC ${CMAKE_DL_LIBS})
# The capture's syslog functions must be visible to every library of the process, not only to
# the executable's own code.
target_link_options(tr_platform INTERFACE
    "LINKER:--export-dynamic-symbol=syslog,--export-dynamic-symbol=vsyslog"
    "LINKER:--export-dynamic-symbol=__syslog_chk,--export-dynamic-symbol=__vsyslog_chk")

if(TR_BENCH)
    add_executable(bench_log ${CMAKE_SOURCE_DIR}/bench/bench_log.cpp)
    target_link_libraries(bench_log PRIVATE tr_platform benchmark::benchmark)
    set_target_properties(bench_log PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

if(TR_FUZZ)
    # Messages are written on the calling thread: nothing queued outlives a fuzz run.
    target_compile_definitions(tr_platform PRIVATE TR_FUZZ)
    return()
endif()

tr_test(logging_test SOURCES tests/logging_test.cpp LIBS tr_platform)
# The facade of fuzz builds, tested in the ordinary build: its own copy of the facade only.
add_executable(log_sync_test tests/log_sync_test.cpp platform/Log.cpp)
target_include_directories(log_sync_test PRIVATE ${CMAKE_SOURCE_DIR}/platform)
target_compile_definitions(log_sync_test PRIVATE TR_FUZZ)
target_link_libraries(log_sync_test PRIVATE GTest::gtest_main spdlog::spdlog Threads::Threads)
add_test(NAME log_sync_test COMMAND log_sync_test)
set_tests_properties(log_sync_test PROPERTIES TIMEOUT 60)
