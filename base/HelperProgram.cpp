// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "HelperProgram.h"

#include "UserDirectories.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace routerkeeper::base {

namespace {

// Picks a helper program's path by trying a list of places in order and returning the first that
// applies; a place whose field is null is skipped. The last two functions yield resolved file
// paths that can serve as the anchor, one for the running executable, the other for the binary
// containing a given address. An empty anchor matches neither the build tree nor the place beside
// the anchor.
bool standsThere(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

// Compares whole path components: /a/build holds /a/build/x, but neither /a/build2/x nor /a/build
// itself.
bool below(std::string_view path, std::string_view folder) {
    return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

} // namespace

std::optional<std::string> findHelperProgram(const HelperPlaces& places, std::string_view anchor) {
    if (places.variable != nullptr)
        if (auto given = environmentValue(places.variable))
            return given;
    if (places.buildTree != nullptr && places.builtHelper != nullptr &&
        below(anchor, places.buildTree))
        return std::string(places.builtHelper);
    if (const std::size_t slash = anchor.rfind('/');
        slash != std::string_view::npos && places.fromAnchorFolder != nullptr) {
        // The slash is kept, so /opt/bin/prog with ../libexec/h gives /opt/bin/../libexec/h.
        std::string besideAnchor(anchor.substr(0, slash + 1));
        besideAnchor += places.fromAnchorFolder;
        if (standsThere(besideAnchor))
            return besideAnchor;
    }
    if (places.installedHelper != nullptr && standsThere(places.installedHelper))
        return std::string(places.installedHelper);
    return std::nullopt;
}

std::string runningProgram() {
    char path[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length; a
    // failure returns -1 and gives an empty string.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::string fileHolding(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return {};
    // Resolved as /proc/self/exe is, so a library reached through a link (its soname, a
    // merged /lib) is placed by the folder it really lies in.
    char resolved[PATH_MAX];
    // When the name cannot be resolved, the loader's own name for the file is still returned,
    // unresolved.
    if (::realpath(info.dli_fname, resolved) == nullptr)
        return info.dli_fname;
    return resolved;
}

} // namespace routerkeeper::base
