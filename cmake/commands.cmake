if(TR_FUZZ)
    return()
endif()

# The user commands, error presentation with recovery, the device clock question, and the one
# presenter through which every dialog of the application goes.
target_sources(tr_gui PRIVATE
    Common/Presenter.cpp
    Reader/ReaderCommands.cpp
    Reader/DeviceAlerts.cpp
    Reader/CommandBar.cpp
    resources/ui/CommandBar.ui
)
# Opening a dump reads a file the user named, whatever it turns out to be, without waiting on it.
target_sources(tr_platform PRIVATE platform/RegularFile.cpp)

tr_gui_test(presenter_test SOURCES tests/presenter_test.cpp)

# Dates are read in the computer's zone: run in one with summer time. The decimal-comma case
# needs de_DE.UTF-8 (scripts/install-deps generates it).
tr_gui_test(commands_test
    SOURCES tests/commands_test.cpp
    ENV TZ=Europe/Berlin
    TIMEOUT 300)
tr_gui_test(command_window_test SOURCES tests/command_window_test.cpp ENV TZ=Europe/Berlin)

# The read-out road in a real window with the emulated dosimeter in real time: under Xvfb when
# it is installed, else on the offscreen platform.
add_executable(command_road_test tests/command_road_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/QtTestMain.cpp)
target_link_libraries(command_road_test PRIVATE tr_gui tr_testsupport Qt6::Test)
find_program(TR_XVFB_RUN xvfb-run)
if(TR_XVFB_RUN)
    add_test(NAME command_road_test COMMAND ${CMAKE_SOURCE_DIR}/tests/gui/xvfb-desktop.sh
        $<TARGET_FILE:command_road_test>)
    set(command_road_platform xcb)
else()
    add_test(NAME command_road_test COMMAND command_road_test)
    set(command_road_platform offscreen)
endif()
set_tests_properties(command_road_test PROPERTIES TIMEOUT 120 ENVIRONMENT
    "QT_QPA_PLATFORM=${command_road_platform};TZ=Europe/Berlin;TAVONRELIK_EMULATE=${TR_SAMPLES_DIR}/fw7.03-hw-statc.dat")
