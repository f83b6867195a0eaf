# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# routerkeeper_helper_places(<source> <helper target> <installed folder of the anchor>)
#
# Gives the source that looks for a helper program the places base/HelperProgram.h's rule takes
# them from, as the compile definitions ROUTERKEEPER_HELPER_INSTALLED (the configured install
# path), ROUTERKEEPER_HELPER_FROM_ANCHOR (that path relative to the folder the anchor, the
# program or library doing the looking, is installed in), ROUTERKEEPER_HELPER_BUILD_TREE and
# ROUTERKEEPER_HELPER_BUILT (this build folder and the helper it makes; nullptr when
# ROUTERKEEPER_BUILD_TREE_HELPERS is off, so a package build writes no path of its build folder
# into its binaries). Call it in the folder whose target compiles the source.
function(routerkeeper_helper_places source helper anchor_folder)
    set(installed ${CMAKE_INSTALL_FULL_LIBEXECDIR}/routerkeeper/${helper})
    file(RELATIVE_PATH from_anchor ${anchor_folder} ${installed})
    set(places
        "ROUTERKEEPER_HELPER_INSTALLED=\"${installed}\""
        "ROUTERKEEPER_HELPER_FROM_ANCHOR=\"${from_anchor}\"")
    if(ROUTERKEEPER_BUILD_TREE_HELPERS)
        file(REAL_PATH ${PROJECT_BINARY_DIR} build_tree)
        list(APPEND places
            "ROUTERKEEPER_HELPER_BUILD_TREE=\"${build_tree}\""
            "ROUTERKEEPER_HELPER_BUILT=\"$<TARGET_FILE:${helper}>\"")
    else()
        list(APPEND places ROUTERKEEPER_HELPER_BUILD_TREE=nullptr ROUTERKEEPER_HELPER_BUILT=nullptr)
    endif()
    set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS ${places})
endfunction()
