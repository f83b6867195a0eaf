// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "RouterRules.h"

#include "IdIcmpClient.h"
#include "IdStack.h"

#include <array>
#include <cctype>

namespace {

// QString::number ignores the locale, so 1234 stays "1234" without a group separator.
QString Decimal(std::uint32_t value) {
    return QString::number(value);
}

} // namespace

// " routern " gives "ROUTERN". The cast to unsigned char is needed because toupper is undefined
// for the negative values a plain char can hold.
std::string RouterNameKey(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::string(routerkeeper::net::TrimBlanks(upper));
}

// The two numbers are the bits that make up LastCommandMethodMask (1 + 2 = 3).
std::string StateWord(int lastCommand) {
    switch (lastCommand) {
    case 1:
        return "Turned On";
    case 2:
        return "Turned Off";
    default:
        return {};
    }
}

// Name and model are decoded as text in the locale's 8-bit encoding. An unknown command leaves its
// place empty, as in "ROUTERN, , Modell: M, ID: 5".
QString DeviceDescription(const std::string& name, int lastCommand, const std::string& model,
                          std::int32_t id) {
    return QString::fromLocal8Bit(name) + QStringLiteral(", ") +
           QString::fromStdString(StateWord(lastCommand)) + QStringLiteral(", Modell: ") +
           QString::fromLocal8Bit(model) + QStringLiteral(", ID: ") + QString::number(id);
}

std::string RouterAddress(const QString& editText) {
    return std::string(routerkeeper::net::TrimBlanks(editText.toStdString()));
}

// The words may stand anywhere in the text: "Request timed out." becomes "REQUEST TIMED OUT." and
// matches the third.
bool IsTimeOutReply(std::string_view messageText) {
    static constexpr std::array<std::string_view, 4> timeOutWords = {"TIME OUT", "TIMEOUT",
                                                                     "TIMED OUT", "TIMEDOUT"};
    // Upper-cased through QString, so by Unicode rules and not by the locale as in RouterNameKey.
    const std::string upper =
        QString::fromStdString(std::string(messageText)).toUpper().toStdString();
    for (const std::string_view word : timeOutWords) {
        if (upper.find(word) != std::string::npos)
            return true;
    }
    return false;
}

QString GoodReplyCaption(const std::string& host, const TReplyStatus& reply) {
    return QString::fromStdString(host) + QStringLiteral(" = ") +
           QString::fromStdString(reply.SourceAddress) + QLatin1Char(' ') +
           QString::fromStdString(reply.MessageText) + QLatin1Char(' ') +
           Decimal(reply.RoundTripMs) + QStringLiteral("ms");
}

// For host "r", text "Timeout" and 5000 ms this gives " - No answer from r: Timeout after 5000ms".
QString TimeOutLogText(const std::string& host, const TReplyStatus& reply) {
    return QStringLiteral(" - No answer from ") + QString::fromStdString(host) +
           QStringLiteral(": ") + QString::fromStdString(reply.MessageText) +
           QStringLiteral(" after ") + Decimal(reply.RoundTripMs) + QStringLiteral("ms");
}
