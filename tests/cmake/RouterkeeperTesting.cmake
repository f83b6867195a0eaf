# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# What the test folders share: the Qt test entry and the window's test programs.

# The faces the Qt tests measure, and no others: a font configuration of the tests' own names
# them one by one, so that no test depends on the fonts a machine happens to have (a desktop's
# extra faces, or none beyond the ones scripts/setup --test installs). The window's Tahoma-metric
# face from fonts-wine is not a fontconfig face: the window loads it by its path where it is
# installed, and the tests pass with and without it (scripts/test-fonts runs them both ways).
set(ROUTERKEEPER_TEST_FONTS ${PROJECT_BINARY_DIR}/test-fonts)
file(MAKE_DIRECTORY ${ROUTERKEEPER_TEST_FONTS}/faces)
# Liberation 2 lies in liberation2/ on Debian 12 and in liberation/ on Debian 13 (the same 2.1.5
# faces); the first folder that has a face gives it.
foreach(face IN ITEMS
        LiberationSans-Regular.ttf LiberationSans-Bold.ttf DejaVuSans.ttf DejaVuSans-Bold.ttf)
    find_file(ROUTERKEEPER_TEST_FACE_${face} ${face}
        PATHS /usr/share/fonts/truetype/liberation2 /usr/share/fonts/truetype/liberation
            /usr/share/fonts/truetype/dejavu
        NO_DEFAULT_PATH NO_CACHE)
    if(NOT ROUTERKEEPER_TEST_FACE_${face})
        message(WARNING "Font ${face} is missing: the window tests need it (scripts/setup --test)")
        continue()
    endif()
    file(CREATE_LINK ${ROUTERKEEPER_TEST_FACE_${face}} ${ROUTERKEEPER_TEST_FONTS}/faces/${face}
        SYMBOLIC)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/fonts.conf.in ${ROUTERKEEPER_TEST_FONTS}/fonts.conf @ONLY)

# The test entry that creates the application object; the toolkit's, the window's and the
# installation's tests use it. It puts the tests' font configuration in place, so that a test
# program run by hand measures the same faces as under CTest.
add_library(routerkeeper_qt_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/toolkit/TestMain.cpp)
target_link_libraries(routerkeeper_qt_test_main PUBLIC routerkeeper::toolkit GTest::gtest)
target_link_libraries(routerkeeper_qt_test_main PRIVATE routerkeeper::warnings)
target_compile_definitions(routerkeeper_qt_test_main PRIVATE
    ROUTERKEEPER_TEST_FONTCONFIG="${ROUTERKEEPER_TEST_FONTS}/fonts.conf")

# A test program over the real window: the application's test entry, the window and its layers,
# and the switch calls from SWITCH (the scripted stand-in or the real library). Its tests run on
# the offscreen platform.
function(routerkeeper_window_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SWITCH" "SOURCES")
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE
        routerkeeper_qt_test_main routerkeeper::app routerkeeper::toolkit routerkeeper::net
        routerkeeper::net_testing ${arg_SWITCH} Qt6::Test GTest::gtest)
    target_link_libraries(${name} PRIVATE routerkeeper::warnings)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS fonts TIMEOUT 120)
endfunction()
