#pragma once
// The one setting the program reads: the router's address, from routerkeeper.toml in the user's
// configuration folder or the system's. The program never writes the file.

#include <string>
#include <vector>

// The address the window is designed with; it stays when no setting gives another.
inline constexpr const char* DesignedRouterAddress = "192.168.0.9";

struct TRouterSetting {
    // The address for the address box: the file's, or the designed one.
    std::string Address = DesignedRouterAddress;
    // A log text (beginning with " - ") when a file was found but could not be used; empty
    // otherwise.
    std::string Problem;
};

// The folders searched, in order: $XDG_CONFIG_HOME/routerkeeper (by default
// ~/.config/routerkeeper), then /etc/routerkeeper.
std::vector<std::string> RouterSettingFolders();

// Reads routerkeeper.toml from the first of the folders that holds one. Only the key `router`
// is known; it must be a text naming a host. A file that is not a regular one is not opened for
// reading, so a FIFO in its place cannot block the start.
TRouterSetting ReadRouterSetting(const std::vector<std::string>& folders);
