#pragma once
// The exchange between a program and routerkeeper-raw-socket, the one small helper that holds
// CAP_NET_RAW. The two talk over a Unix socket pair of type SOCK_SEQPACKET, one message at a time:
//
//   request (8 bytes): 'R' 'K' 'S' version IP-version protocol 0 0
//                      IP-version 4 with protocol 1 (ICMP) or 6 with protocol 58 (ICMPv6)
//   reply   (8 bytes): 'R' 'K' 'S' version and a 32-bit error number, most significant byte
//                      first; 0 means the raw socket travels with the reply (SCM_RIGHTS)
//
// Fixed sizes and a closed list of what may be asked keep the privileged side's parsing trivial:
// anything else is refused without touching the network.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace routerkeeper::rawsocket {

inline constexpr std::size_t kMessageSize = 8;
inline constexpr std::uint8_t kVersion = 1;

using Message = std::array<std::uint8_t, kMessageSize>;

struct Request {
    int Family = 0;   // AF_INET or AF_INET6
    int Protocol = 0; // IPPROTO_ICMP or IPPROTO_ICMPV6
};

// What the helper makes of one received message: the socket to open, or the error number to
// answer with (EINVAL for a message that is no request, EAFNOSUPPORT / EPROTONOSUPPORT for a
// request of something the helper does not open).
struct RequestCheck {
    std::optional<Request> Wanted;
    int Error = 0;
};

RequestCheck ParseRequest(std::span<const std::uint8_t> AMessage) noexcept;
// nullopt for a family or protocol that no request may carry.
std::optional<Message> EncodeRequest(int AFamily, int AProtocol) noexcept;

Message EncodeReply(int AError) noexcept;
// The error number of a reply; nullopt when the message is no reply.
std::optional<int> ParseReply(std::span<const std::uint8_t> AMessage) noexcept;

} // namespace routerkeeper::rawsocket
