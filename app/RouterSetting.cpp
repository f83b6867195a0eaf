// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "RouterSetting.h"

#include "BoundedRead.h"
#include "TomlDocument.h"
#include "UserDirectories.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Appended to each folder that foundFile searches.
constexpr const char* fileName = "routerkeeper.toml";
// A file of a few settings; anything far larger is not one.
constexpr std::size_t maxBytes = std::size_t{64} * 1024;
// The longest host name DNS allows.
constexpr std::size_t maxAddressLength = 253;

// " - Settings file PATH[, line N]: PROBLEM; CONSEQUENCE"
std::string problemText(const std::string& path, int line, const std::string& problem,
                        const std::string& consequence) {
    std::string text = " - Settings file " + path;
    if (line > 0)
        text += ", line " + std::to_string(line);
    text += ": " + problem + "; " + consequence;
    return text;
}

// For a file that cannot be read or parsed: no key has been judged by then, so every setting still
// has its default.
std::string wholeFileProblem(const std::string& path, int line, const std::string& problem) {
    return problemText(path, line, problem,
                       std::string("no setting is used, the router address stays ") +
                           DesignedRouterAddress);
}

// Only a regular file is read, opened without waiting for a writer or making a terminal ours.
std::optional<std::string> readSettingsFile(const std::string& path, std::string& problem) {
    // The outcomes are asked in turn and the first that applies names the problem. The caller's
    // problem text is set only when nothing is returned.
    const routerkeeper::base::BoundedReading reading =
        routerkeeper::base::readRegularFile(path, maxBytes);
    if (reading.error != 0)
        problem = std::strerror(reading.error);
    else if (reading.otherKind != 0)
        problem = "not a regular file";
    else if (reading.overLimit)
        problem = "larger than " + std::to_string(maxBytes) + " bytes";
    else
        return reading.text;
    return std::nullopt;
}

// Gives 0 when the parser recorded no position, which problemText takes as no line.
int lineOf(const toml::node& node) {
    return static_cast<int>(node.source().begin.line);
}

// What is wrong with a router value, or nothing.
std::string addressProblem(const std::string& address) {
    if (address.empty())
        return "router is empty";
    if (address.size() > maxAddressLength)
        return "router is longer than " + std::to_string(maxAddressLength) + " characters";
    // Judged byte by byte as unsigned char: where plain char is signed, the bytes of a non-ASCII
    // letter would be negative and be refused as below 32. The length limit counts bytes too.
    for (const char c : address) {
        const auto code = static_cast<unsigned char>(c);
        if (code <= 32 || code == 127)
            return "router holds a blank or a control character";
    }
    return {};
}

std::string lengthText(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The keys and how each is judged. A judge stores a good value and returns nothing, or returns
// the problem and leaves the default.
class TKeyReader {
public:
    // Holds references to both arguments, so path and setting must outlive the reader.
    TKeyReader(const std::string& path, TRouterSetting& setting)
        : path_(path)
        , setting_(setting) {}

    // Each branch pairs a judge with the sentence that says what holds if the value is refused;
    // that sentence is used only when there is a problem. One bad key does not keep the others
    // from being taken.
    void Read(const std::string_view key, const toml::node& value, int line) {
        std::string problem;
        std::string consequence;
        if (key == "router") {
            problem = router(value);
            consequence = std::string("the router address stays ") + DesignedRouterAddress;
        } else if (key == "misses") {
            problem = wholeNumber(value, "misses", 1, MaxMisses, setting_.Misses);
            consequence = "misses stays " + std::to_string(DefaultMisses);
        } else if (key == "max_power_cycles_per_hour") {
            problem = wholeNumber(value, "max_power_cycles_per_hour", 0, maxCyclesPerHour,
                                  setting_.MaxPowerCyclesPerHour);
            consequence = "power-cycles stay unlimited";
        } else if (key == "notify") {
            problem = truthValue(value);
            consequence = "notifications stay on";
        } else if (key == "on_event") {
            problem = eventProgram(value);
            consequence = "no event program is run";
        } else if (key == "switches") {
            problem = switchFile(value);
            consequence = "the switch file is looked up as usual";
        } else {
            problem = "unknown key \"" + std::string(key) + "\"";
            consequence = "it is ignored";
        }
        if (!problem.empty())
            problems_.emplace_back(line, problemText(path_, line, problem, consequence));
    }

    // The problems in the order of their lines (the parsed table keeps its keys sorted by name).
    std::vector<std::string> Problems() {
        std::stable_sort(problems_.begin(), problems_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> texts;
        texts.reserve(problems_.size());
        for (auto& [line, text] : problems_)
            texts.push_back(std::move(text));
        return texts;
    }

private:
    // Far more than any router should ever need in an hour; a larger number is a typing error.
    static constexpr int maxCyclesPerHour = 60;
    static constexpr std::size_t maxArguments = 64;

    std::string router(const toml::node& value) {
        // value_exact converts nothing, so a bare number is refused here and not turned into text.
        const std::optional<std::string> address = value.value_exact<std::string>();
        if (!address)
            return "router is not a text";
        if (std::string wrong = addressProblem(*address); !wrong.empty())
            return wrong;
        setting_.Address = *address;
        return {};
    }

    static std::string wholeNumber(const toml::node& value, const char* name, int low, int high,
                                   int& into) {
        // The range is checked on the 64-bit number, before the cast: 4294967297 would otherwise
        // shrink to 1 and pass. A float such as 3.0 is refused as well, and both limits are
        // themselves allowed.
        const std::optional<std::int64_t> number = value.value_exact<std::int64_t>();
        if (!number || *number < low || *number > high)
            return std::string(name) + " must be a whole number from " + std::to_string(low) +
                   " to " + std::to_string(high);
        into = static_cast<int>(*number);
        return {};
    }

    std::string truthValue(const toml::node& value) {
        // Neither 1 nor the quoted text "true" counts as a truth value.
        const std::optional<bool> flag = value.value_exact<bool>();
        if (!flag)
            return "notify must be true or false";
        setting_.Notify = *flag;
        return {};
    }

    std::string eventProgram(const toml::node& value) {
        // Null for anything but an array, so a single text is refused too. The empty list is
        // turned away here because argv.front() below needs an element.
        const toml::array* list = value.as_array();
        if (list == nullptr || list->empty())
            return "on_event must be a list of texts, the program's absolute path first";
        // The program's path counts towards the limit: 64 elements pass, 65 do not.
        if (list->size() > maxArguments)
            return "on_event has more than " + lengthText(maxArguments, "argument", "arguments");
        // Collected apart from the setting, so a bad element halfway through leaves OnEvent as it
        // was.
        std::vector<std::string> argv;
        for (const toml::node& element : *list) {
            const std::optional<std::string> text = element.value_exact<std::string>();
            if (!text)
                return "on_event must be a list of texts, the program's absolute path first";
            // Arguments reach a program as C strings, and a NUL would cut the text short.
            if (text->find('\0') != std::string::npos)
                return "on_event holds a NUL character";
            argv.push_back(*text);
        }
        // Emptiness is tested first, as front() of an empty string is not allowed.
        if (argv.front().empty() || argv.front().front() != '/')
            return "on_event must start with the program's absolute path";
        setting_.OnEvent = std::move(argv);
        return {};
    }

    std::string switchFile(const toml::node& value) {
        const std::optional<std::string> path = value.value_exact<std::string>();
        // The order matters: each test relies on the ones before it, down to front(), which needs
        // a text that is not empty. Whether the file exists is not asked here.
        if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
            return "switches must be the absolute path of the switch file";
        setting_.Switches = *path;
        return {};
    }

    const std::string& path_;
    TRouterSetting& setting_;
    std::vector<std::pair<int, std::string>> problems_;
};

// The path to read, or empty when no file is there. Only a path that can be looked at counts as
// a file: a folder that cannot be searched or a part that is no folder hides nothing to read.
std::string foundFile(const TSettingSource& source) {
    // A file named outright is returned without looking at it, so the folders are never a fallback
    // for it.
    if (!source.File.empty())
        return source.File;
    // The first folder with the file wins and later ones are not looked at, so two files are never
    // merged.
    for (const std::string& folder : source.Folders) {
        std::string candidate = folder + "/" + fileName;
        struct stat info {};
        // stat() succeeds for a folder of that name too; it is then returned like a file, and
        // readSettingsFile judges its kind.
        if (::stat(candidate.c_str(), &info) == 0)
            return candidate;
    }
    return {};
}

} // namespace

// The order is the precedence foundFile follows: the user's own folder before the system-wide one.
// Without a user folder only /etc/routerkeeper is left.
std::vector<std::string> RouterSettingFolders() {
    std::vector<std::string> folders;
    if (auto configHome = routerkeeper::base::userDirectory("XDG_CONFIG_HOME", ".config"))
        folders.push_back(*configHome + "/routerkeeper");
    folders.emplace_back("/etc/routerkeeper");
    return folders;
}

TSettingSource RouterSettingSource() {
    TSettingSource source(RouterSettingFolders());
    if (auto given = routerkeeper::base::environmentValue("ROUTERKEEPER_SETTINGS")) {
        // A relative path leaves File empty, so the folders are searched as if the variable were
        // unset, and the notice travels along for ReadRouterSetting to report.
        if (given->front() == '/')
            source.File = *given;
        else
            source.Notice =
                " - ROUTERKEEPER_SETTINGS is not an absolute path (" + *given + "); it is ignored";
    }
    return source;
}

// Works in stages: find the file, read it, parse it, judge each key. It always returns a usable
// setting, because whatever goes wrong lands in Problems and the values not taken over keep their
// defaults.
TRouterSetting ReadRouterSetting(const TSettingSource& source) {
    TRouterSetting setting;
    if (!source.Notice.empty())
        setting.Problems.push_back(source.Notice);
    const std::string path = foundFile(source);
    // Having no file is normal and adds no problem.
    if (path.empty())
        return setting;

    std::string problem;
    const std::optional<std::string> text = readSettingsFile(path, problem);
    if (!text) {
        setting.Problems.push_back(wholeFileProblem(path, 0, problem));
        return setting;
    }
    const routerkeeper::tomlread::TomlReading document =
        routerkeeper::tomlread::readTomlDocument(*text, path);
    // One syntax error discards the whole file, even the keys before it, and the problem carries
    // the parser's line.
    if (document.problem) {
        setting.Problems.push_back(
            wholeFileProblem(path, document.problem->line, document.problem->message));
        return setting;
    }
    TKeyReader reader(path, setting);
    for (const auto& [key, value] : document.table) {
        // The key's own line is preferred; the value's line steps in when the key has none, that
        // is 0.
        const int keyLine = static_cast<int>(key.source().begin.line);
        reader.Read(key.str(), value, keyLine > 0 ? keyLine : lineOf(value));
    }
    // Added behind the notice about the environment variable, which therefore stays first.
    for (std::string& found : reader.Problems())
        setting.Problems.push_back(std::move(found));
    return setting;
}
