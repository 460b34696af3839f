# The application: start-up, defaults and shutdown, the main queue on the Qt event loop, the
# main window, crash reporting, and the program tavonrelik-reader with its install rules.
if(TR_FUZZ)
    return()
endif()

# Version texts: the short version is the project's, the build version a setting of the build.
set(TR_BUILD_VERSION "1" CACHE STRING "Build version shown after the short version")
set(TR_APP_ID "org.tavonrelik.reader" CACHE INTERNAL "Reverse-DNS application id")
# The crash reporter starts only when a secret is given; it must be a UUID text.
set(TR_CRASH_REPORTING_SECRET "" CACHE STRING "Crash-reporting application secret (UUID) or empty")
if(TR_CRASH_REPORTING_SECRET AND NOT TR_CRASH_REPORTING_SECRET MATCHES
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")
    message(FATAL_ERROR "TR_CRASH_REPORTING_SECRET must be a 36-character UUID text, "
        "got \"${TR_CRASH_REPORTING_SECRET}\"")
endif()

# The crash handler: a thin layer of its own, without Qt.
add_library(tr_crashreport STATIC platform/CrashReporter.cpp)
target_include_directories(tr_crashreport PUBLIC ${CMAKE_SOURCE_DIR}/platform)

target_sources(tr_gui PRIVATE
    Common/QtMainQueue.cpp
    Common/CurrentObservation.cpp
    Common/SystemInformation.cpp
    Common/TRAppDelegate.cpp
    Reader/AppDelegate.cpp
    Reader/OptionWindow.cpp
    resources/ui/MainWindow.ui
)
set_source_files_properties(Common/SystemInformation.cpp Reader/main.cpp PROPERTIES
    COMPILE_DEFINITIONS "TR_APP_VERSION=\"${PROJECT_VERSION}\";TR_BUILD_VERSION=\"${TR_BUILD_VERSION}\"")
set_source_files_properties(Reader/AppDelegate.cpp PROPERTIES
    COMPILE_DEFINITIONS "TR_CRASH_REPORTING_SECRET=\"${TR_CRASH_REPORTING_SECRET}\"")
target_link_libraries(tr_gui PUBLIC tr_crashreport)

add_executable(tavonrelik-reader Reader/main.cpp)
target_link_libraries(tavonrelik-reader PRIVATE tr_gui)
target_compile_definitions(tavonrelik-reader PRIVATE TR_APP_ID="${TR_APP_ID}")

# Tests: the delegate and the main window offscreen, the main queue on real threads, the crash
# handler in a child process.
tr_gui_test(app_delegate_test SOURCES tests/app_delegate_test.cpp)
tr_gui_test(main_queue_test SOURCES tests/main_queue_test.cpp)
tr_test(crashreport_test SOURCES tests/crashreport_test.cpp LIBS tr_crashreport)
