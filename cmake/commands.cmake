if(TR_FUZZ)
    return()
endif()

# The user commands, error presentation with recovery, the device clock question, and the one
# presenter through which every dialog of the application goes.
target_sources(tr_gui PRIVATE
    Common/Presenter.cpp
)

tr_gui_test(presenter_test SOURCES tests/presenter_test.cpp)
