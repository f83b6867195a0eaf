// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The program's settings, from routerkeeper.toml: the router's address and the optional keys that
// tune an unattended keeper. Each key is optional and its default is the designed behaviour. The
// program reads the file once at start and never writes it.

#include <functional>
#include <string>
#include <utility>
#include <vector>

// The address the window is designed with; it stays when no setting gives another.
inline constexpr const char* DesignedRouterAddress = "192.168.0.9";

inline constexpr int DefaultMisses = 1;
inline constexpr int MaxMisses = 10;

struct TRouterSetting {
    // The address for the address box: the file's, or the designed one.
    std::string Address = DesignedRouterAddress;
    // `misses`: failed checks in a row after which the keeper power-cycles (1 to 10).
    int Misses = DefaultMisses;
    // `max_power_cycles_per_hour`: the keeper's own power-cycles allowed within any 60 minutes;
    // 0 is no limit.
    int MaxPowerCyclesPerHour = 0;
    // `notify`: desktop notifications of the keeper's events.
    bool Notify = true;
    // `on_event`: the program (absolute path first, then its arguments) run after each event;
    // empty runs nothing.
    std::vector<std::string> OnEvent;
    // `switches`: the switch file the library reads; empty leaves the library's own lookup.
    std::string Switches;
    // Log texts (each beginning with " - "), one per problem with the file or one of its keys;
    // empty when everything was used.
    std::vector<std::string> Problems;
};

struct TSettingSource;
TRouterSetting ReadRouterSetting(const TSettingSource& source);

// Where the settings come from: one named file, or the first routerkeeper.toml in a list of
// folders.
struct TSettingSource {
    TSettingSource() = default;
    // Implicit on purpose: a list of folders is the common source.
    TSettingSource(std::vector<std::string> folders)
        : Folders(std::move(folders)) {}

    std::vector<std::string> Folders;
    // An absolute path; when set, the folders are not searched and a missing file is a problem.
    std::string File;
    // A log text about the source itself (beginning with " - "), or empty.
    std::string Notice;
    // How the file system is read for them: ReadRouterSetting unless a test puts a reader here
    // that fails in ways a file system cannot be made to.
    std::function<TRouterSetting(const TSettingSource&)> Read = ReadRouterSetting;
};

// The folders searched, in order: $XDG_CONFIG_HOME/routerkeeper (by default
// ~/.config/routerkeeper), then /etc/routerkeeper.
std::vector<std::string> RouterSettingFolders();

// $ROUTERKEEPER_SETTINGS when it holds an absolute path; else the folders above. A relative value
// is ignored with a notice; an empty one is ignored silently.
TSettingSource RouterSettingSource();

// Reads the settings (the reader the window calls through TSettingSource::Read). Searching the
// folders, a path that cannot be looked at (missing, a folder that cannot be searched, a part that
// is no folder) is no file, and the next folder is tried. A file that is not a regular one is not
// opened for reading, so a FIFO in its place cannot block the start. A file that cannot be read or
// parsed gives one problem and every default; within a parsed file each key is judged on its own:
// an unknown key or a bad value gives one problem naming the line, and that key keeps its default.
TRouterSetting ReadRouterSetting(const TSettingSource& source);
