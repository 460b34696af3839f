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

if(TR_BENCH)
    add_executable(bench_graph bench/bench_graph.cpp)
    target_link_libraries(bench_graph PRIVATE tr_gui benchmark::benchmark)
    target_compile_definitions(bench_graph PRIVATE TR_SAMPLES_DIR="${TR_SAMPLES_DIR}")
    set_target_properties(bench_graph PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
