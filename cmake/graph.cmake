# The graph window: bar chart of the protocol's dose rates, the table of its intervals and the
# navigation through them.
if(TR_FUZZ)
    return()
endif()

target_sources(tr_gui PRIVATE
    Reader/GraphBarChartView.cpp
    Reader/GraphDateFormatter.cpp
    Reader/GraphViewController.cpp
    Reader/GraphWindow.cpp
    Reader/Storyboard.cpp
    resources/ui/Graph.ui
)

# Dates are written in the computer's zone: test in one with summer time.
tr_gui_test(graph_test SOURCES tests/graph_test.cpp ENV TZ=Europe/Berlin)
tr_gui_test(graph_dateformatter_test SOURCES tests/graph_dateformatter_test.cpp ENV TZ=Europe/Berlin)
# On a screen smaller than the window's designed size.
tr_gui_test(graph_window_test SOURCES tests/graph_window_test.cpp ENV
    "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_SOURCE_DIR}/tests/fixtures/screens/1024x768.json")

if(TR_BENCH)
    add_executable(bench_graph bench/bench_graph.cpp)
    target_link_libraries(bench_graph PRIVATE tr_gui benchmark::benchmark)
    target_compile_definitions(bench_graph PRIVATE TR_SAMPLES_DIR="${TR_SAMPLES_DIR}")
    set_target_properties(bench_graph PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

# The whole road in a real X11 session (Xvfb, xcb): with the emulated dosimeter, and with a dump
# file as the device. Not under the sanitizers: the X11 platform plugin's D-Bus library leaks at
# exit, which is none of ours.
find_program(TR_XVFB_RUN xvfb-run)
if(TR_XVFB_RUN AND NOT TR_SANITIZE)
    add_executable(graph_road_test tests/graph_road_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/support/QtTestMain.cpp)
    target_link_libraries(graph_road_test PRIVATE tr_gui tr_testsupport Qt6::Test)
    add_test(NAME graph_road_test
        COMMAND ${CMAKE_SOURCE_DIR}/tests/gui/xvfb-desktop.sh $<TARGET_FILE:graph_road_test>)
    set_tests_properties(graph_road_test PROPERTIES TIMEOUT 300 ENVIRONMENT
        "QT_QPA_PLATFORM=xcb;TZ=Europe/Berlin;TAVONRELIK_EMULATE=${TR_SAMPLES_DIR}/fw7.03-hw-statc.dat")
    add_test(NAME graph_road_file_test
        COMMAND ${CMAKE_SOURCE_DIR}/tests/gui/xvfb-desktop.sh $<TARGET_FILE:graph_road_test>)
    set_tests_properties(graph_road_file_test PROPERTIES TIMEOUT 120 ENVIRONMENT
        "QT_QPA_PLATFORM=xcb;TZ=Europe/Berlin;TR_ROAD_DUMP=${TR_SAMPLES_DIR}/fw6.95-full-memory.dat")
endif()
