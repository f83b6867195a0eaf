#include "RawSocketService.h"

#include "RawSocketProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <sys/socket.h>
#include <unistd.h>

namespace routerkeeper::rawsocket {

namespace {

bool SendReply(int AChannel, int AError, int ADescriptor) {
    Message reply = EncodeReply(AError);
    iovec part{reply.data(), reply.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (ADescriptor >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &ADescriptor, sizeof(int));
    }
    for (;;) {
        // MSG_NOSIGNAL: a caller that is gone ends the loop, not the process by SIGPIPE.
        const ssize_t sent = ::sendmsg(AChannel, &header, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(reply.size()))
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        return false;
    }
}

} // namespace

int Serve(int AChannel, SocketOpener AOpen) {
    for (;;) {
        // One byte more than a request: a longer message is then seen as such, and MSG_TRUNC
        // reports the length of one that is longer still. No control buffer: descriptors a caller
        // sends along are discarded by the kernel and never become ours.
        std::uint8_t buffer[kMessageSize + 1];
        iovec part{buffer, sizeof buffer};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        const ssize_t received = ::recvmsg(AChannel, &header, MSG_TRUNC | MSG_CMSG_CLOEXEC);
        if (received == 0)
            return 0;
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        const auto length = static_cast<std::size_t>(received);
        const RequestCheck check =
            ParseRequest(std::span<const std::uint8_t>(buffer, std::min(length, sizeof buffer)));
        int error = check.Error;
        int descriptor = -1;
        if (check.Wanted) {
            const int opened = AOpen(check.Wanted->Family, check.Wanted->Protocol);
            if (opened >= 0)
                descriptor = opened;
            else
                error = -opened;
        }
        const bool sent = SendReply(AChannel, error, descriptor);
        if (descriptor >= 0)
            ::close(descriptor);
        if (!sent)
            return errno == EPIPE || errno == ECONNRESET ? 0 : 1;
    }
}

} // namespace routerkeeper::rawsocket
