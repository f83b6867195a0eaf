# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# Install-time privileges and run paths.
#
# Opening a raw ICMP socket needs CAP_NET_RAW. Only routerkeeper-raw-socket, a small helper that
# opens such sockets and hands them to the programs, gets it, as a file capability, never as
# setuid root. routerkeeper and routerkeeper-ping hold no privilege: they load whatever their user
# points them at (toolkit plugins, themes, switch files), which is that user's own business.
# dpkg does not carry extended attributes, so the Debian package (debian/) grants it in its
# postinst.

set(ROUTERKEEPER_RAW_SOCKET_HELPER
    "${CMAKE_INSTALL_LIBEXECDIR}/routerkeeper/routerkeeper-raw-socket")

# Ordinary run paths: the programs that need libpowerswitch find it relative to themselves, so
# an installation works wherever its prefix is. An installation into a folder the loader searches
# anyway gets none (Debian policy forbids a run path there).
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES OR
   CMAKE_INSTALL_FULL_LIBDIR MATCHES "^/(usr/)?lib(32|64)?(/${CMAKE_LIBRARY_ARCHITECTURE})?/?$")
    set(_rk_library_rpath "")
else()
    file(RELATIVE_PATH _rk_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set(_rk_library_rpath "$ORIGIN/${_rk_bin_to_lib}")
endif()
set_target_properties(routerkeeper routerkeeper-switch PROPERTIES
    INSTALL_RPATH "${_rk_library_rpath}")
# routerkeeper-ping needs no library of its own: no run path at all, nothing to resolve against
# the folder it happens to sit in.
set_target_properties(routerkeeper-ping PROPERTIES INSTALL_RPATH "")

set(_rk_install_code [[
    set(_rk_helper "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@ROUTERKEEPER_RAW_SOCKET_HELPER@")
    if(IS_ABSOLUTE "@ROUTERKEEPER_RAW_SOCKET_HELPER@")
        set(_rk_helper "$ENV{DESTDIR}@ROUTERKEEPER_RAW_SOCKET_HELPER@")
    endif()
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
        # A staged install: the file capability would not survive into the package anyway.
        message(STATUS "Staged install: CAP_NET_RAW for routerkeeper-raw-socket is granted by "
                       "the package's postinst")
    elseif(EXISTS "${_rk_helper}")
        find_program(_rk_setcap setcap PATHS /usr/sbin /sbin)
        set(_rk_result 1)
        set(_rk_error "setcap (libcap2-bin) was not found")
        if(_rk_setcap)
            execute_process(COMMAND "${_rk_setcap}" cap_net_raw+ep "${_rk_helper}"
                            RESULT_VARIABLE _rk_result ERROR_VARIABLE _rk_error
                            OUTPUT_QUIET ERROR_STRIP_TRAILING_WHITESPACE)
        endif()
        if(_rk_result EQUAL 0)
            message(STATUS "Granted CAP_NET_RAW: ${_rk_helper}")
        else()
            # The command stands on an indented line of its own, which CMake never re-wraps, so
            # that it can be copied as it is.
            message(WARNING
                "Could not grant CAP_NET_RAW to routerkeeper-raw-socket: ${_rk_error}\n"
                "Without it routerkeeper and routerkeeper-ping cannot ping. Run as root:\n"
                "    setcap cap_net_raw+ep ${_rk_helper}\n")
        endif()
    endif()
]])
string(CONFIGURE "${_rk_install_code}" _rk_install_code @ONLY)
install(CODE "${_rk_install_code}" ALL_COMPONENTS)
