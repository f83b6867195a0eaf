#include "RawSocketProtocol.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace routerkeeper::rawsocket {

namespace {

constexpr std::uint8_t kMagic[3] = {'R', 'K', 'S'};

bool HasHeader(std::span<const std::uint8_t> AMessage) {
    return AMessage.size() == kMessageSize && AMessage[0] == kMagic[0] &&
           AMessage[1] == kMagic[1] && AMessage[2] == kMagic[2] && AMessage[3] == kVersion;
}

Message Header() {
    return Message{kMagic[0], kMagic[1], kMagic[2], kVersion, 0, 0, 0, 0};
}

} // namespace

RequestCheck ParseRequest(std::span<const std::uint8_t> AMessage) noexcept {
    if (!HasHeader(AMessage) || AMessage[6] != 0 || AMessage[7] != 0)
        return {std::nullopt, EINVAL};
    const std::uint8_t ipVersion = AMessage[4];
    const std::uint8_t protocol = AMessage[5];
    if (ipVersion == 4) {
        if (protocol != IPPROTO_ICMP)
            return {std::nullopt, EPROTONOSUPPORT};
        return {Request{AF_INET, IPPROTO_ICMP}, 0};
    }
    if (ipVersion == 6) {
        if (protocol != IPPROTO_ICMPV6)
            return {std::nullopt, EPROTONOSUPPORT};
        return {Request{AF_INET6, IPPROTO_ICMPV6}, 0};
    }
    return {std::nullopt, EAFNOSUPPORT};
}

std::optional<Message> EncodeRequest(int AFamily, int AProtocol) noexcept {
    Message message = Header();
    if (AFamily == AF_INET && AProtocol == IPPROTO_ICMP)
        message[4] = 4;
    else if (AFamily == AF_INET6 && AProtocol == IPPROTO_ICMPV6)
        message[4] = 6;
    else
        return std::nullopt;
    message[5] = static_cast<std::uint8_t>(AProtocol);
    return message;
}

Message EncodeReply(int AError) noexcept {
    Message message = Header();
    const auto error = static_cast<std::uint32_t>(AError);
    message[4] = static_cast<std::uint8_t>(error >> 24);
    message[5] = static_cast<std::uint8_t>(error >> 16);
    message[6] = static_cast<std::uint8_t>(error >> 8);
    message[7] = static_cast<std::uint8_t>(error);
    return message;
}

std::optional<int> ParseReply(std::span<const std::uint8_t> AMessage) noexcept {
    if (!HasHeader(AMessage))
        return std::nullopt;
    const std::uint32_t error = (std::uint32_t{AMessage[4]} << 24) |
                                (std::uint32_t{AMessage[5]} << 16) |
                                (std::uint32_t{AMessage[6]} << 8) | std::uint32_t{AMessage[7]};
    // An error number is small and positive; anything else did not come from the helper.
    if (error > 0xFFFF)
        return std::nullopt;
    return static_cast<int>(error);
}

} // namespace routerkeeper::rawsocket
