# Runtime primitives of tr_platform: queues and clock, progress objects, localized texts and
# process activities. The sources go into tr_platform in every build, the fuzz build included.
target_sources(tr_platform PRIVATE
    platform/Dispatch.cpp
    platform/Localization.cpp
    platform/Progress.cpp
    platform/ProcessActivity.cpp
)

if(TR_FUZZ)
    return()
endif()

# Virtual time and a hand-pumped main queue for every test that waits on the runtime.
target_sources(tr_testsupport PRIVATE tests/support/VirtualRuntime.cpp)

tr_test(primitives_test
    SOURCES
        tests/dispatch_test.cpp
        tests/virtual_runtime_test.cpp
        tests/progress_test.cpp
        tests/localization_test.cpp
    LIBS tr_platform)
