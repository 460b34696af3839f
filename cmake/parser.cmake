# The protocol parser: its core (trprotparse) and the entry points with their typed records.
add_library(tr_parser STATIC Reader/trprotparse.cpp Reader/TRProtocolParser.cpp)
target_include_directories(tr_parser PUBLIC ${CMAKE_SOURCE_DIR}/Reader)
target_link_libraries(tr_parser PUBLIC tr_platform)
# Dose rates must match the device's single-precision arithmetic to the bit: no fused
# multiply-add contraction.
target_compile_options(tr_parser PRIVATE -ffp-contract=off)

if(TR_FUZZ)
    # The dump builder wraps structured inputs into well-formed dumps.
    add_executable(fuzz_parser fuzz/fuzz_parser.cpp tests/support/DumpBuilder.cpp)
    target_include_directories(fuzz_parser PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
    target_link_libraries(fuzz_parser PRIVATE tr_parser)
    target_link_options(fuzz_parser PRIVATE -fsanitize=fuzzer,address,undefined)
    set_target_properties(fuzz_parser PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    return()
endif()

# Dump texts from readable pieces, shared by every area's tests.
target_sources(tr_testsupport PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/DumpBuilder.cpp)

tr_test(parser_test
    SOURCES
        ${CMAKE_SOURCE_DIR}/tests/parser_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/parser_version_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/parser_dump_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/parser_events_test.cpp
    LIBS tr_parser
    # Time stamps carry the local offset: a fixed zone with daylight saving time.
    ENV "TZ=CET-1CEST,M3.5.0,M10.5.0/3")
target_compile_definitions(parser_test PRIVATE
    TR_PARSER_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/parser")

if(TR_BENCH)
    # The benchmark builds its dumps with the same builder, without the test framework.
    add_library(tr_dumpbuilder STATIC ${CMAKE_SOURCE_DIR}/tests/support/DumpBuilder.cpp)
    target_include_directories(tr_dumpbuilder PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
    add_executable(bench_parser ${CMAKE_SOURCE_DIR}/bench/bench_parser.cpp)
    target_link_libraries(bench_parser PRIVATE tr_parser tr_dumpbuilder benchmark::benchmark)
    set_target_properties(bench_parser PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
