# Install-time privileges and the Debian package.
#
# Opening a raw ICMP socket needs CAP_NET_RAW. The program and routerkeeper-ping get it as a
# file capability, never as setuid root. dpkg does not carry extended attributes, so the package
# grants it again in its postinst.

set(ROUTERKEEPER_RAW_SOCKET_PROGRAMS routerkeeper routerkeeper-ping)

set(_rk_install_code [[
    set(_rk_bindir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")
    if(CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/")
        message(STATUS "Packaging: CAP_NET_RAW is granted by the package's postinst")
    else()
        find_program(_rk_setcap setcap PATHS /usr/sbin /sbin)
        foreach(_rk_program @ROUTERKEEPER_RAW_SOCKET_PROGRAMS@)
            set(_rk_path "${_rk_bindir}/${_rk_program}")
            if(NOT EXISTS "${_rk_path}")
                continue()
            endif()
            set(_rk_result 1)
            if(_rk_setcap)
                execute_process(COMMAND "${_rk_setcap}" cap_net_raw+ep "${_rk_path}"
                                RESULT_VARIABLE _rk_result ERROR_VARIABLE _rk_error
                                OUTPUT_QUIET)
            endif()
            if(_rk_result EQUAL 0)
                message(STATUS "Granted CAP_NET_RAW: ${_rk_path}")
            else()
                message(WARNING
                    "Could not grant CAP_NET_RAW to ${_rk_path} (${_rk_error}).\n"
                    "Without it the program cannot ping. Run as root:\n"
                    "    setcap cap_net_raw+ep ${_rk_path}")
            endif()
        endforeach()
    endif()
]])
string(CONFIGURE "${_rk_install_code}" _rk_install_code @ONLY)
install(CODE "${_rk_install_code}" ALL_COMPONENTS)

set(CPACK_PACKAGE_NAME routerkeeper)
set(CPACK_PACKAGE_VENDOR "routerkeeper developers")
set(CPACK_PACKAGE_CONTACT "routerkeeper developers <routerkeeper@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "routerkeeper pings a network router once a minute and, when it stops answering, \
power-cycles it through a remote-controlled power switch. One window shows the status and \
a time-stamped activity log.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY routerkeeper)
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies (Qt, libstdc++) come from dpkg-shlibdeps; setcap is needed by postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
