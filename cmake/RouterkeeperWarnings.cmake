# SPDX-FileCopyrightText: 2026 The routerkeeper developers
# SPDX-License-Identifier: MIT
# routerkeeper::warnings: the project's warning set. Every target links it PRIVATE, so the
# options reach its own sources and never a consumer's.
add_library(routerkeeper_warnings INTERFACE)
add_library(routerkeeper::warnings ALIAS routerkeeper_warnings)
target_compile_options(routerkeeper_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wnull-dereference -Wimplicit-fallthrough
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>
    $<$<BOOL:${ROUTERKEEPER_WERROR}>:-Werror>)
