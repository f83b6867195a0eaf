// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "SystemLog.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>

#include "EscapedText.h"

#include <syslog.h>
#include <unistd.h>

namespace routerkeeper::powerswitch {

namespace {

constexpr const char* logIdent = "routerkeeper";
constexpr const char* logSocket = "/dev/log";

// The header the system log expects on its socket: priority, time stamp and the sender's name
// and process id. Month names are fixed: the host's locale must not change the format.
std::string logHeader(int priority) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char header[96];
    std::snprintf(header, sizeof header,
                  "<%d>%s %2d %02d:%02d:%02d %s[%ld]: ", LOG_USER | (priority & LOG_PRIMASK),
                  months[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, logIdent, static_cast<long>(::getpid()));
    return header;
}

} // namespace

void writeSystemLog(int priority, const std::string& line) {
    // A socket of its own for every line, not openlog(): the library lives in someone else's
    // process, whose own log name and connection stay as the host set them.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, logSocket, sizeof address.sun_path - 1);
    // Names and paths from the switch file are in it: one line stays one line.
    const std::string message = logHeader(priority) + text::EscapedText(line);
    // Never waits for a log that does not read: a line it cannot take now is dropped.
    (void)::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
}

} // namespace routerkeeper::powerswitch
