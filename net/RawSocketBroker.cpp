#include "RawSocketBroker.h"

#include "helper/RawSocketProtocol.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <span>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ROUTERKEEPER_RAW_SOCKET_INSTALLED_PATH
#define ROUTERKEEPER_RAW_SOCKET_INSTALLED_PATH "/usr/libexec/routerkeeper/routerkeeper-raw-socket"
#endif
// The helper's place relative to the folder of the installed programs, so an installation moved
// as a whole (another prefix, a staging folder) uses its own helper.
#ifndef ROUTERKEEPER_RAW_SOCKET_FROM_BINDIR
#define ROUTERKEEPER_RAW_SOCKET_FROM_BINDIR "../libexec/routerkeeper/routerkeeper-raw-socket"
#endif

namespace routerkeeper::net {

namespace {

constexpr int kReplyTimeoutMs = 5000;

bool Exists(const std::string& APath) {
    return !APath.empty() && ::access(APath.c_str(), F_OK) == 0;
}

std::string OwnProgram() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// Whether the descriptor is what was asked for: a raw socket of that family and protocol.
bool IsRawSocket(int AHandle, int AFamily, int AProtocol) {
    int domain = -1, type = -1, protocol = -1;
    socklen_t length = sizeof(int);
    if (::getsockopt(AHandle, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
        return false;
    length = sizeof(int);
    if (::getsockopt(AHandle, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
        return false;
    length = sizeof(int);
    if (::getsockopt(AHandle, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0)
        return false;
    return domain == AFamily && type == SOCK_RAW && protocol == AProtocol;
}

// Waits for the helper's answer; false when none came in time or the channel broke.
bool WaitForReply(int AChannel) {
    pollfd watched{AChannel, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, kReplyTimeoutMs);
        if (ready > 0)
            return (watched.revents & POLLIN) != 0;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

TRawSocketBroker::TRawSocketBroker(std::string AHelperPath, THelperLifetime ALifetime)
    : FHelperPath(std::move(AHelperPath))
    , FLifetime(ALifetime) {}

TRawSocketBroker::~TRawSocketBroker() {
    Stop();
}

bool TRawSocketBroker::Start() {
    if (FHelperPath.empty())
        return false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // (dup2 leaves the copy open across exec; the original closes with it.)
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Signals the caller ignores or blocks are no business of the helper.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char name[] = "routerkeeper-raw-socket";
    char* argv[] = {name, nullptr};
    // The helper reads no environment; it gets none.
    char* environment[] = {nullptr};
    pid_t child = -1;
    const int failed =
        ::posix_spawn(&child, FHelperPath.c_str(), &actions, &attributes, argv, environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    if (failed != 0) {
        ::close(pair[0]);
        return false;
    }
    FChannel = pair[0];
    FHelper = child;
    FOwner = ::getpid();
    // (Called directly: the C library's header of these lacks C++ linkage in some versions.)
    FHelperHandle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    return true;
}

void TRawSocketBroker::Stop() {
    if (FChannel >= 0)
        ::close(FChannel);
    FChannel = -1;
    if (FHelper > 0 && FOwner == ::getpid()) {
        // The helper would end by itself once the channel is closed, but one that does not
        // (hung, or no helper of ours at all) must not keep the caller waiting: it is ended.
        if (FHelperHandle >= 0)
            ::syscall(SYS_pidfd_send_signal, FHelperHandle, SIGKILL, nullptr, 0);
        else
            ::kill(FHelper, SIGKILL);
        while (::waitpid(FHelper, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (FHelperHandle >= 0)
        ::close(FHelperHandle);
    FHelperHandle = -1;
    FHelper = -1;
}

TRawSocketOpen TRawSocketBroker::Exchange(int AFamily, int AProtocol) {
    const auto request = rawsocket::EncodeRequest(AFamily, AProtocol);
    if (!request)
        return {-1, EPROTONOSUPPORT};
    if (::send(FChannel, request->data(), request->size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request->size()))
        return {-1, EACCES};
    if (!WaitForReply(FChannel))
        return {-1, EACCES};

    rawsocket::Message reply{};
    iovec part{reply.data(), reply.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t received = -1;
    do {
        received = ::recvmsg(FChannel, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);

    // Every descriptor that came along, wanted or not, is ours to keep or close.
    int handle = -1;
    int extra = 0;
    if (received > 0) {
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS)
                continue;
            const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(item) + i * sizeof(int), sizeof(int));
                if (handle < 0) {
                    handle = descriptor;
                } else {
                    ::close(descriptor);
                    ++extra;
                }
            }
        }
    }
    const std::optional<int> error =
        received == static_cast<ssize_t>(reply.size()) && (header.msg_flags & MSG_CTRUNC) == 0
            ? rawsocket::ParseReply(reply)
            : std::nullopt;
    const bool good =
        error && extra == 0 &&
        (*error == 0 ? handle >= 0 && IsRawSocket(handle, AFamily, AProtocol) : handle < 0);
    if (!good) {
        if (handle >= 0)
            ::close(handle);
        return {-1, EACCES};
    }
    if (*error != 0)
        return {-1, *error};
    return {handle, 0};
}

TRawSocketOpen TRawSocketBroker::Open(int AFamily, int AProtocol) {
    std::lock_guard lock(FLock);
    if (FChannel < 0 && !Start())
        return {-1, EACCES};
    const TRawSocketOpen result = Exchange(AFamily, AProtocol);
    // A helper that failed the exchange is not asked again; the next open starts a fresh one.
    if (FLifetime == THelperLifetime::PerOpen || (result.Handle < 0 && result.Error == EACCES))
        Stop();
    return result;
}

std::string RawSocketHelperPath() {
    const std::string self = OwnProgram();
#if defined(ROUTERKEEPER_BUILD_DIR) && defined(ROUTERKEEPER_RAW_SOCKET_BUILD_PATH)
    // A program of the build tree uses the helper built with it, never an installed one of
    // another version.
    const std::string buildDir = ROUTERKEEPER_BUILD_DIR "/";
    if (self.compare(0, buildDir.size(), buildDir) == 0)
        return ROUTERKEEPER_RAW_SOCKET_BUILD_PATH;
#endif
    const auto slash = self.rfind('/');
    if (slash != std::string::npos) {
        std::string besideProgram = self.substr(0, slash + 1) + ROUTERKEEPER_RAW_SOCKET_FROM_BINDIR;
        if (Exists(besideProgram))
            return besideProgram;
    }
    if (Exists(ROUTERKEEPER_RAW_SOCKET_INSTALLED_PATH))
        return ROUTERKEEPER_RAW_SOCKET_INSTALLED_PATH;
    return {};
}

TRawSocketBroker& DefaultRawSocketBroker() {
    static TRawSocketBroker broker(RawSocketHelperPath());
    return broker;
}

} // namespace routerkeeper::net
