#include "RouterSetting.h"

#include "TomlPrecheck.h"

#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* fileName = "routerkeeper.toml";
// A file of one setting; anything far larger is not one.
constexpr std::size_t maxBytes = std::size_t{64} * 1024;
// The longest host name DNS allows.
constexpr std::size_t maxAddressLength = 253;

std::optional<std::string> nonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> homeDirectory() {
    if (auto home = nonEmptyEnvironment("HOME"))
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return std::string(entry->pw_dir);
    return std::nullopt;
}

std::string problemText(const std::string& path, int line, const std::string& problem) {
    std::string text = " - Settings file " + path;
    if (line > 0)
        text += ", line " + std::to_string(line);
    text += ": " + problem + "; the router address stays " + DesignedRouterAddress;
    return text;
}

// Opens without waiting for a writer and without making a terminal ours; only a regular file is
// read.
std::optional<std::string> readRegularFile(const std::string& path, std::string& problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        problem = "not a regular file";
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            problem = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > maxBytes) {
            ::close(fd);
            problem = "larger than " + std::to_string(maxBytes) + " bytes";
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

int lineOf(const toml::node& node) {
    return static_cast<int>(node.source().begin.line);
}

// What is wrong with a router value, or nothing.
std::string addressProblem(const std::string& address) {
    if (address.empty())
        return "router is empty";
    if (address.size() > maxAddressLength)
        return "router is longer than " + std::to_string(maxAddressLength) + " characters";
    for (const char c : address) {
        const auto code = static_cast<unsigned char>(c);
        if (code <= 32 || code == 127)
            return "router holds a blank or a control character";
    }
    return {};
}

} // namespace

std::vector<std::string> RouterSettingFolders() {
    std::vector<std::string> folders;
    if (auto configHome = nonEmptyEnvironment("XDG_CONFIG_HOME");
        configHome && configHome->front() == '/')
        folders.push_back(*configHome + "/routerkeeper");
    else if (auto home = homeDirectory())
        folders.push_back(*home + "/.config/routerkeeper");
    folders.emplace_back("/etc/routerkeeper");
    return folders;
}

TRouterSetting ReadRouterSetting(const std::vector<std::string>& folders) {
    TRouterSetting setting;
    std::string path;
    for (const std::string& folder : folders) {
        const std::string candidate = folder + "/" + fileName;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 || errno != ENOENT) {
            path = candidate;
            break;
        }
    }
    if (path.empty())
        return setting;

    std::string problem;
    const std::optional<std::string> text = readRegularFile(path, problem);
    if (!text) {
        setting.Problem = problemText(path, 0, problem);
        return setting;
    }
    const auto ascii = routerkeeper::tomlcheck::asciiDocument(*text);
    if (ascii.problemOffset) {
        setting.Problem =
            problemText(path, routerkeeper::tomlcheck::positionOf(*text, *ascii.problemOffset).line,
                        ascii.problem);
        return setting;
    }
    toml::parse_result parsed = toml::parse(ascii.text, path);
    if (!parsed) {
        const toml::parse_error& error = parsed.error();
        setting.Problem = problemText(path, static_cast<int>(error.source().begin.line),
                                      std::string(error.description()));
        return setting;
    }
    const toml::table& document = parsed.table();
    for (const auto& [key, value] : document) {
        if (key.str() != "router") {
            const int line = static_cast<int>(key.source().begin.line);
            setting.Problem = problemText(path, line > 0 ? line : lineOf(value),
                                          "unknown key \"" + std::string(key.str()) + "\"");
            return setting;
        }
    }
    const toml::node* router = document.get("router");
    if (router == nullptr)
        return setting;
    const std::optional<std::string> address = router->value_exact<std::string>();
    if (!address) {
        setting.Problem = problemText(path, lineOf(*router), "router is not a text");
        return setting;
    }
    if (std::string wrong = addressProblem(*address); !wrong.empty()) {
        setting.Problem = problemText(path, lineOf(*router), wrong);
        return setting;
    }
    setting.Address = *address;
    return setting;
}
