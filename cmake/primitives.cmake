# Runtime primitives of tr_platform: queues and clock, progress objects, localized texts,
# process activities and the process's own set-up. The sources go into tr_platform in every
# build, the fuzz build included.
target_sources(tr_platform PRIVATE
    platform/Dispatch.cpp
    platform/Localization.cpp
    platform/Progress.cpp
    platform/ProcessActivity.cpp
    platform/ProcessSetup.cpp
)

# Process activities hold logind's sleep inhibitor over the system bus (sd-bus). Without
# libsystemd they still work and only take no lock; their tests run either way.
pkg_check_modules(LIBSYSTEMD IMPORTED_TARGET libsystemd)
if(LIBSYSTEMD_FOUND)
    target_link_libraries(tr_platform PRIVATE PkgConfig::LIBSYSTEMD)
    set_source_files_properties(platform/ProcessActivity.cpp PROPERTIES
        COMPILE_DEFINITIONS TR_HAVE_SD_BUS=1)
endif()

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
        tests/process_activity_test.cpp
    LIBS tr_platform)

# The activities' lock against a private message bus with a login manager of the test's own.
if(LIBSYSTEMD_FOUND)
    target_link_libraries(primitives_test PRIVATE PkgConfig::LIBSYSTEMD)
    set_source_files_properties(tests/process_activity_test.cpp PROPERTIES
        COMPILE_DEFINITIONS TR_HAVE_SD_BUS=1)
endif()
