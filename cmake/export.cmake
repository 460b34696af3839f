if(TR_FUZZ)
    return()
endif()

# The workbook export: XLSXExporter on libxlsxwriter.
set(TR_XLSX_NOTICE
    "Exported with TavonRelik Reader ${PROJECT_VERSION}. Values as logged by the dosimeter, without warranty."
    CACHE STRING "The notice line printed under the information text of every exported workbook")

# zlib reads the finished archive back before it replaces the target.
find_package(ZLIB REQUIRED)

add_library(tr_export STATIC Reader/XLSXExporter.cpp)
target_include_directories(tr_export PUBLIC ${CMAKE_SOURCE_DIR}/Reader)
target_link_libraries(tr_export PUBLIC tr_model tr_platform PkgConfig::XLSXWRITER PRIVATE ZLIB::ZLIB)
target_compile_definitions(tr_export PRIVATE TR_XLSX_NOTICE="${TR_XLSX_NOTICE}")

# The written workbooks are read back by openpyxl of the system's Python (tests/xlsx_check.py).
# Dates are broken down in the computer's zone: test in one with summer time.
tr_test(export_test
    SOURCES tests/export_test.cpp
    LIBS tr_export
    ENV TZ=Europe/Berlin
    TIMEOUT 600)
target_compile_definitions(export_test PRIVATE TR_XLSX_NOTICE="${TR_XLSX_NOTICE}")

if(TR_BENCH)
    add_executable(bench_export bench/bench_export.cpp)
    target_link_libraries(bench_export PRIVATE tr_export benchmark::benchmark)
    target_compile_definitions(bench_export PRIVATE
        TR_SAMPLES_DIR="${TR_SAMPLES_DIR}" TR_XLSX_NOTICE="${TR_XLSX_NOTICE}")
    set_target_properties(bench_export PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
