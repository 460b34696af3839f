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

tr_gui_test(presenter_test SOURCES tests/presenter_test.cpp)

# Dates are read in the computer's zone: run in one with summer time. The decimal-comma case
# needs de_DE.UTF-8 (scripts/install-deps generates it).
tr_gui_test(commands_test
    SOURCES tests/commands_test.cpp
    ENV TZ=Europe/Berlin
    TIMEOUT 300)
tr_gui_test(command_window_test SOURCES tests/command_window_test.cpp ENV TZ=Europe/Berlin)
