# Install-time privileges and the Debian package.
#
# Opening a raw ICMP socket needs CAP_NET_RAW. The program and routerkeeper-ping get it as a
# file capability, never as setuid root. dpkg does not carry extended attributes, so the package
# grants it again in its postinst.

set(ROUTERKEEPER_RAW_SOCKET_PROGRAMS routerkeeper routerkeeper-ping)

# A program that holds a file capability runs in the loader's secure mode, which ignores $ORIGIN
# in run paths and LD_LIBRARY_PATH, so routerkeeper has to name the folder of libpowerswitch
# absolutely. That folder is only certain at install time (`cmake --install --prefix` may choose
# another prefix than the configured one), and the run path can only be rewritten in the room
# the linker left for it. So the configured folder gets a tail of "/." steps (still the same
# folder) as room, and the install below writes the real folder into it.
string(REPEAT "/." 120 _rk_rpath_room)
set_target_properties(routerkeeper PROPERTIES
    INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}${_rk_rpath_room}")
# routerkeeper-ping needs no library of its own: no run path at all, nothing to resolve against
# the folder it happens to sit in.
set_target_properties(routerkeeper-ping PROPERTIES INSTALL_RPATH "")

set(_rk_install_code [[
    set(_rk_bindir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@")

    # Where routerkeeper finds libpowerswitch: the library folder of this installation. A
    # package installs under the configured prefix, whatever folder CPack stages it in.
    if(CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/")
        set(_rk_libdir "@CMAKE_INSTALL_FULL_LIBDIR@")
    elseif(IS_ABSOLUTE "@CMAKE_INSTALL_LIBDIR@")
        set(_rk_libdir "@CMAKE_INSTALL_LIBDIR@")
    else()
        set(_rk_libdir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@")
    endif()
    set(_rk_program "${_rk_bindir}/routerkeeper")
    if(EXISTS "${_rk_program}" AND NOT IS_SYMLINK "${_rk_program}")
        # The loader searches its own folders anyway; a run path there is only noise.
        if(_rk_libdir MATCHES "^/(usr/)?lib(32|64)?(/@CMAKE_LIBRARY_ARCHITECTURE@)?/?$")
            file(RPATH_REMOVE FILE "${_rk_program}")
        else()
            string(LENGTH "@CMAKE_INSTALL_FULL_LIBDIR@@_rk_rpath_room@" _rk_room)
            string(LENGTH "${_rk_libdir}" _rk_needed)
            if(_rk_needed GREATER _rk_room)
                message(WARNING
                    "The library folder ${_rk_libdir} is too long to be written into "
                    "${_rk_program}, which will not find libpowerswitch there. Configure the "
                    "build with -DCMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX} and install again.")
            else()
                file(RPATH_SET FILE "${_rk_program}" NEW_RPATH "${_rk_libdir}")
            endif()
        endif()
    endif()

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
            set(_rk_error "setcap (libcap2-bin) was not found")
            if(_rk_setcap)
                execute_process(COMMAND "${_rk_setcap}" cap_net_raw+ep "${_rk_path}"
                                RESULT_VARIABLE _rk_result ERROR_VARIABLE _rk_error
                                OUTPUT_QUIET ERROR_STRIP_TRAILING_WHITESPACE)
            endif()
            if(_rk_result EQUAL 0)
                message(STATUS "Granted CAP_NET_RAW: ${_rk_path}")
            else()
                # The command stands on an indented line of its own, which CMake never re-wraps,
                # so that it can be copied as it is.
                message(WARNING
                    "Could not grant CAP_NET_RAW to ${_rk_program}: ${_rk_error}\n"
                    "Without it the program cannot ping. Run as root:\n"
                    "    setcap cap_net_raw+ep ${_rk_path}\n")
            endif()
        endforeach()
    endif()
]])
string(CONFIGURE "${_rk_install_code}" _rk_install_code @ONLY)
install(CODE "${_rk_install_code}" ALL_COMPONENTS)
