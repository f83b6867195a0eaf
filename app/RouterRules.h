// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once
// The small rules behind the keeper's handlers, kept apart from the window so each can be
// checked on its own: how the switch is recognised and described, how an address is read, how a
// reply is classed and shown.

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

struct TReplyStatus;

// The name under which the router's switch is registered.
inline constexpr std::string_view RouterDeviceName = "ROUTERN";

// Ask the library for the last command among "on" (1) and "off" (2).
inline constexpr int LastCommandMethodMask = 3;

// A device name as compared with RouterDeviceName: upper-cased by the locale's rules for 8-bit
// text, then stripped of every leading and trailing character of code 0 to 32.
std::string RouterNameKey(std::string_view name);

// "Turned On" for 1, "Turned Off" for 2, empty for anything else.
std::string StateWord(int lastCommand);

// The device label's text: name, ", ", state word, ", Modell: ", model, ", ID: ", id.
QString DeviceDescription(const std::string& name, int lastCommand, const std::string& model,
                          std::int32_t id);

// The text of the address box with blanks and control characters (code 32 or below) removed at
// both ends; nothing else about its form is checked.
std::string RouterAddress(const QString& editText);

// A reply is a time-out when its message text, upper-cased, holds one of the time-out words;
// every other reply counts as an answer.
bool IsTimeOutReply(std::string_view messageText);

// The status caption of a good reply: "host = source message roundtripms".
QString GoodReplyCaption(const std::string& host, const TReplyStatus& reply);

// The log line of a time-out reply.
QString TimeOutLogText(const std::string& host, const TReplyStatus& reply);
