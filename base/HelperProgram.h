// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// Every helper program of routerkeeper (the raw-socket helper of the probe, the fail-safe of the
// switch library) is found by one rule, from the file of the code that needs it (the anchor: the
// running program, or the library it is part of). The first place that applies wins:
//  1. the variable, when it is set: taken as given, so a wrong choice fails where it is used
//     instead of being quietly replaced by another helper;
//  2. code of a build tree takes the helper built with it, never an installed one of another
//     version (compiled out of a package build, which has no build tree to know);
//  3. the place the installed layout gives the helper relative to the anchor's folder, so an
//     installation moved as a whole (another prefix, a staging folder) uses its own helper;
//  4. the configured install path.
// Steps 2 to 4 take a file that stands there; one that cannot be run is then reported where it
// is started, not passed over. PATH is never searched.

#include <optional>
#include <string>
#include <string_view>

namespace routerkeeper::base {

struct HelperPlaces {
    const char* variable = nullptr;         // nullptr: no variable names this helper
    const char* buildTree = nullptr;        // the build folder, resolved; nullptr in a package
    const char* builtHelper = nullptr;      // the helper that build made
    const char* fromAnchorFolder = nullptr; // relative to the anchor's folder once installed
    const char* installedHelper = nullptr;  // the configured install path
};

// The helper's path, or nothing when no place holds one.
std::optional<std::string> findHelperProgram(const HelperPlaces& places, std::string_view anchor);

// The running program's file, resolved (/proc/self/exe); empty when it cannot be read.
std::string runningProgram();

// The file (program or shared library) that holds the code at this address, resolved; empty
// when unknown.
std::string fileHolding(const void* address);

} // namespace routerkeeper::base
