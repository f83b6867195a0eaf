// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "IdStack.h"

#include "IdSocketErrors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>

namespace routerkeeper::net {
namespace {

// Turns socket error codes into exceptions, and host texts into addresses and back. ResolveHost
// returns a literal address once the parser of the wanted family has accepted it, and asks the
// stack about names that need a lookup. A failed lookup leaves through RaiseSocketError, whose
// message takes its text from the shared table. The functions keep no state of their own between
// calls.
bool IsBlankOrControl(char ACharacter) {
    return static_cast<unsigned char>(ACharacter) <= 32;
}

bool EqualsIgnoringCase(std::string_view ALeft, std::string_view ARight) {
    // Folds only A to Z, whatever the locale: 'A' (65) plus 32 is 'a' (97). Texts of different
    // length are unequal.
    return std::ranges::equal(ALeft, ARight, [](char AL, char AR) {
        auto lower = [](char C) {
            return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C;
        };
        return lower(AL) == lower(AR);
    });
}

} // namespace

std::string_view SocketErrorText(int ACode) {
    for (const auto& entry : kSocketErrorTexts) {
        if (entry.Code == ACode) {
            return entry.Text;
        }
    }
    // An unlisted code such as 11003 gives an empty text, so its message ends behind the line
    // break.
    return {};
}

std::string SocketErrorMessage(int ACode) {
    std::string message = "Socket Error # " + std::to_string(ACode) + "\r\n";
    message += SocketErrorText(ACode);
    return message;
}

// Never returns: SendBytesTo relies on this when it reads the parsed address right behind its
// check.
void RaiseSocketError(int ACode) {
    if (ACode == Id_WSAENOTSOCK) {
        throw EIdNotASocket(ACode, SocketErrorMessage(ACode));
    }
    throw EIdSocketError(ACode, SocketErrorMessage(ACode));
}

std::string_view TrimBlanks(std::string_view AText) {
    while (!AText.empty() && IsBlankOrControl(AText.front())) {
        AText.remove_prefix(1);
    }
    while (!AText.empty() && IsBlankOrControl(AText.back())) {
        AText.remove_suffix(1);
    }
    return AText;
}

std::optional<std::array<std::uint8_t, 4>> ParseDottedAddress(std::string_view AText) {
    std::array<std::uint8_t, 4> bytes{};
    std::string_view rest = AText;
    for (std::size_t field = 0; field < 4; ++field) {
        const auto dot = rest.find('.');
        if (field < 3 && dot == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view text = TrimBlanks(rest.substr(0, dot));
        // The dot stays at the front of the rest. The first three passes remove it; the fourth
        // leaves it for the check behind the loop, where "1.2.3.4." passes and "1.2.3.4.5" fails
        // with ".5" left.
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot);
        if (text.empty() ||
            !std::ranges::all_of(text, [](char C) { return C >= '0' && C <= '9'; })) {
            return std::nullopt;
        }
        // Leading zeros are allowed (the field is decimal); saturate so long texts cannot wrap.
        unsigned value = 0;
        for (char digit : text) {
            // For "4294967297" the value runs 4, 42, 429, 1000 and stays there, so the range check
            // rejects it; wrapping 32-bit arithmetic would end at 1.
            value = std::min(value * 10 + static_cast<unsigned>(digit - '0'), 1000U);
        }
        if (value > 255) {
            return std::nullopt;
        }
        bytes[field] = static_cast<std::uint8_t>(value);
        if (field < 3) {
            rest.remove_prefix(1); // the dot
        }
    }
    // Behind the fourth field: nothing, or one dot and nothing more.
    if (rest.empty() || rest == ".") {
        return bytes;
    }
    return std::nullopt;
}

std::string FormatAddress(std::span<const std::uint8_t, 4> ABytes) {
    return std::to_string(ABytes[0]) + '.' + std::to_string(ABytes[1]) + '.' +
           std::to_string(ABytes[2]) + '.' + std::to_string(ABytes[3]);
}

std::optional<std::array<std::uint8_t, 16>> ParseIPv6Address(std::string_view AText) {
    // inet_pton() wants a terminated text and reads no zone ("%eth0"): neither belongs here.
    if (AText.size() >= INET6_ADDRSTRLEN || AText.find('\0') != std::string_view::npos) {
        // Without the second test inet_pton() would stop at an embedded NUL and accept "::1" from
        // a longer text.
        return std::nullopt;
    }
    const std::string text(AText);
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

std::string FormatIPv6Address(std::span<const std::uint8_t, 16> ABytes) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, ABytes.data(), text, sizeof text);
    return text;
}

std::string ResolveHost(TIdStack& AStack, std::string_view AText, TIdIPVersion AIPVersion) {
    if (AIPVersion == TIdIPVersion::Id_IPv4) {
        if (EqualsIgnoringCase(AText, "LOCALHOST")) {
            return "127.0.0.1";
        }
        if (ParseDottedAddress(AText)) {
            // The literal goes back unchanged, blanks and leading zeros included, so a caller
            // parses it again to get the bytes.
            return std::string(AText);
        }
    } else if (ParseIPv6Address(AText)) {
        return std::string(AText);
    }
    auto address = AStack.ResolveHostName(AText, AIPVersion);
    if (!address) {
        RaiseSocketError(AStack.LastError());
    }
    return *address;
}

} // namespace routerkeeper::net
