// The helper's request loop under libFuzzer: the input is cut into messages (a length byte, then
// that many bytes), which arrive on a real SOCK_SEQPACKET pair. Every message must get exactly one
// well-formed reply, with a descriptor exactly when the request is one the helper grants, and no
// descriptor may be left open. The opener stands in for socket(): no privilege is needed.

#include "RawSocketProtocol.h"
#include "RawSocketService.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace routerkeeper::rawsocket;

namespace {

bool gRefuse = false;

int OpenStandIn(int /*AFamily*/, int /*AProtocol*/) {
    if (gRefuse)
        return -EPERM;
    const int handle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return handle >= 0 ? handle : -errno;
}

int NextDescriptor() {
    const int handle = ::dup(STDIN_FILENO);
    ::close(handle);
    return handle;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize == 0)
        return 0;
    gRefuse = (AData[0] & 1) != 0;
    std::vector<std::vector<std::uint8_t>> messages;
    for (std::size_t at = 1; at < ASize && messages.size() < 32;) {
        const std::size_t length = std::min<std::size_t>(AData[at], ASize - at - 1);
        messages.emplace_back(AData + at + 1, AData + at + 1 + length);
        at += 1 + length;
    }
    const int firstFree = NextDescriptor();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    std::size_t sent = 0;
    for (const auto& message : messages) {
        // An empty message reads as the caller's end: nothing after it is served.
        ::send(pair[0], message.data(), message.size(), MSG_NOSIGNAL);
        if (message.empty())
            break;
        ++sent;
    }
    ::shutdown(pair[0], SHUT_WR);
    if (Serve(pair[1], OpenStandIn) != 0)
        __builtin_trap();
    ::close(pair[1]);

    for (std::size_t i = 0; i < sent; ++i) {
        std::uint8_t reply[16];
        iovec part{reply, sizeof reply};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(pair[0], &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got != static_cast<ssize_t>(kMessageSize))
            __builtin_trap();
        int descriptor = -1;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item))
            std::memcpy(&descriptor, CMSG_DATA(item), sizeof(int));
        const auto error = ParseReply(std::span<const std::uint8_t>(reply, kMessageSize));
        const RequestCheck check = ParseRequest(messages[i]);
        const int expected = check.Wanted ? (gRefuse ? EPERM : 0) : check.Error;
        if (!error || *error != expected || (descriptor >= 0) != (expected == 0))
            __builtin_trap();
        if (descriptor >= 0)
            ::close(descriptor);
    }
    std::uint8_t extra[16];
    if (::recv(pair[0], extra, sizeof extra, MSG_DONTWAIT) > 0)
        __builtin_trap(); // more replies than requests
    ::close(pair[0]);
    if (NextDescriptor() != firstFree)
        __builtin_trap(); // a descriptor was left open
    return 0;
}
