// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "EscapedText.h"

#include <cstddef>
#include <cstdint>

namespace routerkeeper::text {

namespace {

// Makes arbitrary bytes readable as text. EscapedText walks through the input and asks
// sequenceLength at each position whether well-formed UTF-8 starts there; good sequences are
// copied, while control characters and stray bytes become backslash escapes with digits from this
// table.
constexpr char hexDigits[] = "0123456789abcdef";

// Writes the high half first and always two digits, so 0x07 becomes \x07.
void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += hexDigits[byte >> 4U];
    out += hexDigits[byte & 0xfU];
}

// The length of the well-formed UTF-8 sequence starting at `at` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the byte there does not start one.
std::size_t sequenceLength(std::string_view raw, std::size_t at) {
    const auto byteAt = [&](std::size_t i) {
        return static_cast<unsigned char>(raw[i]);
    };
    const unsigned char lead = byteAt(at);
    std::size_t length = 0;
    // Limits for the second byte, narrowed below for four lead bytes; later bytes use the full
    // range 80 to bf.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xbf;
    if (lead < 0x80)
        return 1;
    // c0 and c1 are left out because they could only start overlong forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After e0 a lower second byte would be overlong; after ed a higher one would be a
        // surrogate.
        if (lead == 0xe0)
            secondLow = 0xa0;
        else if (lead == 0xed)
            secondHigh = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // Below f0 90 is overlong, above f4 8f lies beyond U+10FFFF.
        if (lead == 0xf0)
            secondLow = 0x90;
        else if (lead == 0xf4)
            secondHigh = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as malformed.
    if (raw.size() - at < length)
        return 0;
    if (byteAt(at + 1) < secondLow || byteAt(at + 1) > secondHigh)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byteAt(at + i) < 0x80 || byteAt(at + i) > 0xbf)
            return 0;
    return length;
}

} // namespace

std::string EscapedText(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t at = 0;
    while (at < raw.size()) {
        const auto byte = static_cast<unsigned char>(raw[at]);
        const std::size_t length = sequenceLength(raw, at);
        // Only one byte is consumed, so the next gets its own chance: e2 82 41 becomes \xe2\x82A.
        if (length == 0) {
            appendByteEscape(out, byte);
            ++at;
            continue;
        }
        if (length == 1) {
            switch (byte) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case 0x1b:
                out += "\\e";
                break;
            // A backslash is copied as it is, so it looks the same as one that begins an escape.
            default:
                if (byte < 0x20 || byte == 0x7f)
                    appendByteEscape(out, byte);
                else
                    out += static_cast<char>(byte);
            }
            ++at;
            continue;
        }
        // U+0080 to U+009F are the two-byte sequences c2 80 to c2 9f.
        const auto second = static_cast<unsigned char>(raw[at + 1]);
        if (byte == 0xc2 && second <= 0x9f) {
            out += "\\u00";
            out += hexDigits[second >> 4U];
            out += hexDigits[second & 0xfU];
        } else {
            out.append(raw.substr(at, length));
        }
        at += length;
    }
    return out;
}

} // namespace routerkeeper::text
