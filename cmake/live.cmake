# Live value display and preferences: the colour manager, the value transformers, the unit
# strategies, the preferences window and the live view of the main window.
if(TR_FUZZ)
    return()
endif()

target_sources(tr_gui PRIVATE
    Common/LiveValueProperties.cpp
    Common/ValueTransformer.cpp
    Reader/ColorManager.cpp
    Reader/FloatingPointFormatter.cpp
    Reader/RealtimePreferencesWindow.cpp
    Reader/RemUnitStrategy.cpp
    Reader/SvUnitStrategy.cpp
    resources/ui/RealtimePreferencesWindow.ui
)

tr_gui_test(colormanager_test SOURCES tests/colormanager_test.cpp)
tr_gui_test(valuetransformer_test SOURCES tests/valuetransformer_test.cpp)
tr_gui_test(preferences_test SOURCES tests/preferences_test.cpp)
tr_gui_test(livevalue_test SOURCES tests/livevalue_test.cpp)
