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
    Common/QtMessageCapture.cpp
    Common/CurrentObservation.cpp
    Common/SystemInformation.cpp
    Common/TRAppDelegate.cpp
    Reader/AppDelegate.cpp
    Reader/OptionWindow.cpp
    resources/ui/MainWindow.ui
)
set_source_files_properties(Common/SystemInformation.cpp Reader/main.cpp PROPERTIES
    COMPILE_DEFINITIONS "TR_APP_VERSION=\"${PROJECT_VERSION}\";TR_BUILD_VERSION=\"${TR_BUILD_VERSION}\";TR_APP_ID=\"${TR_APP_ID}\"")
set_source_files_properties(Reader/AppDelegate.cpp PROPERTIES
    COMPILE_DEFINITIONS "TR_CRASH_REPORTING_SECRET=\"${TR_CRASH_REPORTING_SECRET}\"")
target_link_libraries(tr_gui PUBLIC tr_crashreport)

add_executable(tavonrelik-reader Reader/main.cpp)
target_link_libraries(tavonrelik-reader PRIVATE tr_gui)

# Tests: the delegate and the main window offscreen, the main queue on real threads, the crash
# handler in a child process.
tr_gui_test(app_delegate_test SOURCES tests/app_delegate_test.cpp)
tr_gui_test(main_queue_test SOURCES tests/main_queue_test.cpp)
tr_test(crashreport_test SOURCES tests/crashreport_test.cpp LIBS tr_crashreport)

# The whole road with a real window (Xvfb, xcb). Not under the sanitizers: the X11 platform
# plugin's D-Bus library leaks at exit, which is none of ours.
if(NOT TR_SANITIZE)
    add_test(NAME app_window_test
        COMMAND ${CMAKE_SOURCE_DIR}/tests/gui/run-in-xvfb.sh ${CMAKE_SOURCE_DIR}/tests/gui/app_window.sh
            $<TARGET_FILE:tavonrelik-reader> --emulate ${TR_SAMPLES_DIR}/fw7.09-two-calibration-sets.dat)
    set_tests_properties(app_window_test PROPERTIES TIMEOUT 120 ENVIRONMENT "TR_EXPECTED_SERIAL=73205")
    # Quitting while the device works, timed in wall time: while it is being connected, and
    # while the live value runs.
    foreach(scenario quit_connecting quit_online)
        add_test(NAME ${scenario}_test
            COMMAND ${CMAKE_SOURCE_DIR}/tests/gui/run-in-xvfb.sh ${CMAKE_SOURCE_DIR}/tests/gui/${scenario}.sh
                $<TARGET_FILE:tavonrelik-reader> --emulate ${TR_SAMPLES_DIR}/fw7.09-two-calibration-sets.dat)
        set_tests_properties(${scenario}_test PROPERTIES TIMEOUT 120 ENVIRONMENT "TR_EXPECTED_SERIAL=73205")
    endforeach()
endif()

# Installation: where a Linux desktop looks for a program, its launcher, its icon and the udev
# rule. Resources go to <prefix>/share/tavonrelik-reader, which the program finds next to its
# binary (../share/tavonrelik-reader); run from the build tree it finds the source tree's.
include(GNUInstallDirs)
install(TARGETS tavonrelik-reader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY resources/strings resources/images
    DESTINATION ${CMAKE_INSTALL_DATADIR}/tavonrelik-reader)
install(FILES resources/${TR_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES resources/icons/${TR_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps)
install(FILES resources/udev/70-tavonrelik.rules DESTINATION lib/udev/rules.d)

# cpack -G DEB: the same set as a Debian package whose dependencies come from the libraries
# the binary links (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME tavonrelik-reader)
set(CPACK_PACKAGE_VENDOR "TavonRelik")
set(CPACK_PACKAGE_CONTACT "TavonRelik Reader maintainers <maintainers@tavonrelik.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reader for the TavonRelik dosimeter")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TR_BUILD_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so no library dependency names them: the X11 and Wayland platform plugins.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
# The test packs what the build made; packing never builds the whole project first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
include(CPack)

# The package is checked once, from the normal build.
if(NOT TR_SANITIZE)
    add_test(NAME package_test
        COMMAND ${CMAKE_SOURCE_DIR}/tests/package_test.sh ${CMAKE_BINARY_DIR} ${TR_APP_ID})
    set_tests_properties(package_test PROPERTIES TIMEOUT 120)
endif()

# The run command without a display: one line, non-zero, before it installs or builds anything.
add_test(NAME run_script_test COMMAND bash -c
    "out=$(env -u DISPLAY -u WAYLAND_DISPLAY '${CMAKE_SOURCE_DIR}/scripts/run' 2>&1) && exit 1; \
     echo \"$out\"; [ \"$(printf '%s\\n' \"$out\" | wc -l)\" -eq 1 ] && [[ \"$out\" == *'no display'* ]]")

# Start-up to the main window against a minimal Qt program showing an empty main window.
if(TR_BENCH)
    add_executable(bench_startup_minimal bench/startup_minimal.cpp)
    target_link_libraries(bench_startup_minimal PRIVATE Qt6::Widgets)
    add_executable(bench_startup bench/bench_startup.cpp)
    target_link_libraries(bench_startup PRIVATE benchmark::benchmark)
    add_dependencies(bench_startup tavonrelik-reader bench_startup_minimal)
    target_compile_definitions(bench_startup PRIVATE
        TR_READER_PROGRAM="$<TARGET_FILE:tavonrelik-reader>"
        TR_MINIMAL_PROGRAM="$<TARGET_FILE:bench_startup_minimal>")
    set_target_properties(bench_startup bench_startup_minimal PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
