# The logging outputs and their set-up: rolling files with naming policies, the system log, the
# capture of the process's own system-log messages. Part of tr_platform in every build.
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

if(TR_FUZZ)
    # Messages are written on the calling thread: nothing queued outlives a fuzz run.
    target_compile_definitions(tr_platform PRIVATE TR_FUZZ)
    return()
endif()

tr_test(logging_test SOURCES tests/logging_test.cpp LIBS tr_platform)
