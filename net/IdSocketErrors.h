// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The socket error codes the probe speaks, whatever the platform underneath: Winsock's numbers
// under Winsock's names, and beside each the text a failure shows ("Socket Error # <code>\r\n"
// and the text). This is the one place the numbers are written.

#include <array>

namespace routerkeeper::net {

enum TIdSocketErrorCode : int {
    Id_WSAEINTR = 10004,
    Id_WSAEBADF = 10009,
    Id_WSAEACCES = 10013,
    Id_WSAEFAULT = 10014,
    Id_WSAEINVAL = 10022,
    Id_WSAEMFILE = 10024,
    Id_WSAEWOULDBLOCK = 10035,
    Id_WSAEINPROGRESS = 10036,
    Id_WSAEALREADY = 10037,
    Id_WSAENOTSOCK = 10038,
    Id_WSAEDESTADDRREQ = 10039,
    Id_WSAEMSGSIZE = 10040,
    Id_WSAEPROTOTYPE = 10041,
    Id_WSAENOPROTOOPT = 10042,
    Id_WSAEPROTONOSUPPORT = 10043,
    Id_WSAESOCKTNOSUPPORT = 10044,
    Id_WSAEOPNOTSUPP = 10045,
    Id_WSAEPFNOSUPPORT = 10046,
    Id_WSAEAFNOSUPPORT = 10047,
    Id_WSAEADDRINUSE = 10048,
    Id_WSAEADDRNOTAVAIL = 10049,
    Id_WSAENETDOWN = 10050,
    Id_WSAENETUNREACH = 10051,
    Id_WSAENETRESET = 10052,
    Id_WSAECONNABORTED = 10053,
    Id_WSAECONNRESET = 10054,
    Id_WSAENOBUFS = 10055,
    Id_WSAEISCONN = 10056,
    Id_WSAENOTCONN = 10057,
    Id_WSAESHUTDOWN = 10058,
    Id_WSAETOOMANYREFS = 10059,
    Id_WSAETIMEDOUT = 10060,
    Id_WSAECONNREFUSED = 10061,
    Id_WSAELOOP = 10062,
    Id_WSAENAMETOOLONG = 10063,
    Id_WSAEHOSTDOWN = 10064,
    Id_WSAEHOSTUNREACH = 10065,
    Id_WSAENOTEMPTY = 10066,
    // The resolver's outcomes.
    Id_WSAHOST_NOT_FOUND = 11001,
    Id_WSATRY_AGAIN = 11002,
    Id_WSANO_RECOVERY = 11003,
    Id_WSANO_DATA = 11004,
};

struct TIdSocketErrorText {
    TIdSocketErrorCode Code;
    const char* Text;
};

// The texts of the codes that have one; the last two of the resolver's outcomes have none, and
// their messages end behind the code.
inline constexpr std::array<TIdSocketErrorText, 40> kSocketErrorTexts{{
    {Id_WSAEINTR, "Interrupted system call."},
    {Id_WSAEBADF, "Bad file number."},
    {Id_WSAEACCES, "Access denied."},
    {Id_WSAEFAULT, "Buffer fault."},
    {Id_WSAEINVAL, "Invalid argument."},
    {Id_WSAEMFILE, "Too many open files."},
    {Id_WSAEWOULDBLOCK, "Operation would block."},
    {Id_WSAEINPROGRESS, "Operation now in progress."},
    {Id_WSAEALREADY, "Operation already in progress."},
    {Id_WSAENOTSOCK, "Socket operation on non-socket."},
    {Id_WSAEDESTADDRREQ, "Destination address required."},
    {Id_WSAEMSGSIZE, "Message too long."},
    {Id_WSAEPROTOTYPE, "Protocol wrong type for socket."},
    {Id_WSAENOPROTOOPT, "Bad protocol option."},
    {Id_WSAEPROTONOSUPPORT, "Protocol not supported."},
    {Id_WSAESOCKTNOSUPPORT, "Socket type not supported."},
    {Id_WSAEOPNOTSUPP, "Operation not supported on socket."},
    {Id_WSAEPFNOSUPPORT, "Protocol family not supported."},
    {Id_WSAEAFNOSUPPORT, "Address family not supported by protocol family."},
    {Id_WSAEADDRINUSE, "Address already in use."},
    {Id_WSAEADDRNOTAVAIL, "Cannot assign requested address."},
    {Id_WSAENETDOWN, "Network is down."},
    {Id_WSAENETUNREACH, "Network is unreachable."},
    {Id_WSAENETRESET, "Net dropped connection or reset."},
    {Id_WSAECONNABORTED, "Software caused connection abort."},
    {Id_WSAECONNRESET, "Connection reset by peer."},
    {Id_WSAENOBUFS, "No buffer space available."},
    {Id_WSAEISCONN, "Socket is already connected."},
    {Id_WSAENOTCONN, "Socket is not connected."},
    {Id_WSAESHUTDOWN, "Cannot send or receive after socket is closed."},
    {Id_WSAETOOMANYREFS, "Too many references, cannot splice."},
    {Id_WSAETIMEDOUT, "Connection timed out."},
    {Id_WSAECONNREFUSED, "Connection refused."},
    {Id_WSAELOOP, "Too many levels of symbolic links."},
    {Id_WSAENAMETOOLONG, "File name too long."},
    {Id_WSAEHOSTDOWN, "Host is down."},
    {Id_WSAEHOSTUNREACH, "No route to host."},
    {Id_WSAENOTEMPTY, "Directory not empty"},
    {Id_WSAHOST_NOT_FOUND, "Host not found."},
    {Id_WSATRY_AGAIN, "Nonauthoritative host not found."},
}};

} // namespace routerkeeper::net
