# The Qt half: one static library with every class of the application and the graph window,
# linked by the program and by the GUI tests. The core libraries above stay Qt-free.
# Each GUI area adds its sources to tr_gui from a file of its own (app, live, commands, graph).
if(TR_FUZZ)
    return()
endif()

find_package(Qt6 REQUIRED COMPONENTS Widgets PrintSupport DBus Test)
find_package(QCustomPlotQt6 REQUIRED CONFIG)

set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTOUIC ON)
set(CMAKE_AUTOUIC_SEARCH_PATHS ${CMAKE_SOURCE_DIR}/resources/ui)

add_library(tr_gui STATIC
    Common/UserDefaults.cpp
)
target_include_directories(tr_gui PUBLIC ${CMAKE_SOURCE_DIR}/Common ${CMAKE_SOURCE_DIR}/Reader)
target_link_libraries(tr_gui PUBLIC trcore Qt6::Widgets Qt6::PrintSupport Qt6::DBus
    QCustomPlotQt6::QCustomPlotQt6)

# A GUI test: GoogleTest (with QTest's event helpers) on one QApplication, offscreen platform.
function(tr_gui_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
    add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/QtTestMain.cpp)
    target_link_libraries(${name} PRIVATE tr_gui tr_testsupport Qt6::Test ${T_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${T_ENV}")
endfunction()

tr_gui_test(userdefaults_test SOURCES tests/userdefaults_test.cpp)
