# What the test folders share: the Qt test entry and the window's test programs.

# The test entry that creates the application object; the toolkit's, the
# window's and the installation's tests use it.
add_library(routerkeeper_qt_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/toolkit/TestMain.cpp)
target_link_libraries(routerkeeper_qt_test_main PUBLIC routerkeeper::toolkit GTest::gtest)
target_link_libraries(routerkeeper_qt_test_main PRIVATE routerkeeper::warnings)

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
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
endfunction()
