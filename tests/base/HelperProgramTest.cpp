// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "HelperProgram.h"

#include "ScratchSpace.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using routerkeeper::base::findHelperProgram;
using routerkeeper::base::HelperPlaces;

constexpr const char* kVariable = "ROUTERKEEPER_TEST_HELPER_PLACE";

// A scratch folder laid out as an installation and a build tree would be.
class HelperSearch : public ::testing::Test {
protected:
    std::string path(const std::string& below) const { return scratch_.file(below); }
    void place(const std::string& below, fs::perms rights = fs::perms::owner_all) const {
        fs::create_directories(fs::path(path(below)).parent_path());
        std::ofstream(path(below)) << "#!/bin/sh\n";
        fs::permissions(path(below), rights);
    }
    // Empties the scratch folder for the next case.
    void clear() const {
        for (const fs::directory_entry& entry : fs::directory_iterator(scratch_.path()))
            fs::remove_all(entry.path());
    }
    HelperPlaces places() const {
        return {.variable = kVariable,
                .buildTree = buildTree_.c_str(),
                .builtHelper = builtHelper_.c_str(),
                .fromAnchorFolder = "../libexec/routerkeeper/helper",
                .installedHelper = installedHelper_.c_str()};
    }

    testsupport::TempDir scratch_;
    std::string buildTree_ = path("build");
    std::string builtHelper_ = path("build/net/helper/helper");
    std::string installedHelper_ = path("usr/libexec/routerkeeper/helper");
};

struct SearchCase {
    const char* name;
    std::optional<std::string> variable; // relative to the scratch folder when not empty
    std::string anchor;                  // relative to the scratch folder
    std::vector<std::string> standing;   // files beside the anchor, relative to the scratch folder
    std::optional<std::string> expected; // relative to the scratch folder; nullopt: none found
};

TEST_F(HelperSearch, TheFirstPlaceThatAppliesWins) {
    const std::vector<SearchCase> cases = {
        {"the variable, even where nothing stands",
         "elsewhere/helper",
         "build/app/program",
         {"build/net/helper/helper", "opt/libexec/routerkeeper/helper"},
         "elsewhere/helper"},
        {"an empty variable is no variable",
         "",
         "opt/bin/program",
         {"opt/libexec/routerkeeper/helper"},
         "opt/libexec/routerkeeper/helper"},
        {"code of the build tree takes the build's helper",
         std::nullopt,
         "build/tests/net/program",
         {"usr/libexec/routerkeeper/helper"},
         "build/net/helper/helper"},
        {"a folder that only begins like the build tree is not in it",
         std::nullopt,
         "build-other/bin/program",
         {"build-other/libexec/routerkeeper/helper", "build/net/helper/helper"},
         "build-other/libexec/routerkeeper/helper"},
        {"an installation moved as a whole uses its own helper",
         std::nullopt,
         "staging/usr/bin/program",
         {"staging/usr/libexec/routerkeeper/helper", "usr/libexec/routerkeeper/helper"},
         "staging/usr/libexec/routerkeeper/helper"},
        {"else the configured install path",
         std::nullopt,
         "opt/bin/program",
         {"usr/libexec/routerkeeper/helper"},
         "usr/libexec/routerkeeper/helper"},
        {"nowhere", std::nullopt, "opt/bin/program", {}, std::nullopt},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        place(c.anchor);
        for (const std::string& file : c.standing)
            place(file);
        const std::optional<std::string> variable =
            !c.variable ? std::nullopt
                        : std::optional<std::string>(c.variable->empty() ? "" : path(*c.variable));
        const testsupport::ScopedEnv scoped(kVariable, variable);

        const std::optional<std::string> found = findHelperProgram(places(), path(c.anchor));
        if (!c.expected) {
            EXPECT_EQ(found, std::nullopt);
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(path(*c.expected)));
    }
}

// One that cannot be run is still the one found: it fails where it is started, with its reason,
// instead of another installation's helper standing in unnoticed.
TEST_F(HelperSearch, AHelperThatCannotRunIsNotPassedOver) {
    place("opt/bin/program");
    place("opt/libexec/routerkeeper/helper", fs::perms::owner_read);
    place("usr/libexec/routerkeeper/helper");
    const testsupport::ScopedEnv none(kVariable, std::nullopt);
    const std::optional<std::string> found = findHelperProgram(places(), path("opt/bin/program"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(fs::weakly_canonical(*found),
              fs::weakly_canonical(path("opt/libexec/routerkeeper/helper")));
}

// A package build knows no build tree and names no variable: only the installed places count.
TEST_F(HelperSearch, WithoutBuildTreeOrVariableOnlyTheInstalledPlacesCount) {
    place("build/app/program");
    place("build/net/helper/helper");
    place("usr/libexec/routerkeeper/helper");
    const testsupport::ScopedEnv set(kVariable, path("elsewhere/helper"));
    HelperPlaces packaged = places();
    packaged.variable = nullptr;
    packaged.buildTree = nullptr;
    packaged.builtHelper = nullptr;
    const std::optional<std::string> found = findHelperProgram(packaged, path("build/app/program"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, installedHelper_);
}

// The anchors: the running program, and for code in a shared library the library's own file,
// both resolved, so the installed layout is read from where the files really lie.
TEST(HelperAnchor, ProgramAndLibraryFilesAreTheirRealFiles) {
    const std::string program = routerkeeper::base::runningProgram();
    ASSERT_FALSE(program.empty());
    EXPECT_EQ(program, fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(routerkeeper::base::fileHolding(
                  reinterpret_cast<const void*>(&routerkeeper::base::runningProgram)),
              program);

    const std::string library =
        routerkeeper::base::fileHolding(reinterpret_cast<const void*>(&::getpid));
    ASSERT_FALSE(library.empty());
    EXPECT_NE(library, program);
    EXPECT_NE(fs::path(library).filename().string().find("libc.so"), std::string::npos) << library;
    EXPECT_EQ(library, fs::canonical(library).string());
}

} // namespace
