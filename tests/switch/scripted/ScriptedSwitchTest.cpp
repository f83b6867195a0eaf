// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "ScriptedSwitch.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace routerkeeper::scripted;

namespace {

// The script is shared by the whole process, so each test starts with a reset to keep devices,
// failures and journal entries of an earlier test out of its results.
class Scripted : public testing::Test {
protected:
    void SetUp() override { ScriptedSwitch::reset(); }
};

TEST_F(Scripted, ServesTheDevicesAndJournalsEveryCallWithItsArguments) {
    // The ids differ from the indexes on purpose of the lookup: index 1 holds id 0, so code mixing
    // up the two would return the lamp.
    ScriptedSwitch::setDevices({{4, "Lamp", "dimmer", 0}, {0, "ROUTERN", "plug", 2}});
    tdInit();
    ASSERT_EQ(tdGetNumberOfDevices(), 2);
    EXPECT_EQ(tdGetDeviceId(1), 0);
    EXPECT_STREQ(tdGetName(0), "ROUTERN");
    EXPECT_EQ(tdLastSentCommand(0, 3), 2);
    EXPECT_STREQ(tdGetModel(0), "plug");
    EXPECT_EQ(tdTurnOff(0), 0);
    tdClose();
    // The script keeps no open or closed state, so a call after tdClose is answered and journaled
    // like the others.
    EXPECT_EQ(tdTurnOn(0), 0);
    const std::vector<SwitchCall> expected = {
        {"tdInit", {}},
        {"tdGetNumberOfDevices", {}},
        {"tdGetDeviceId", {1}},
        {"tdGetName", {0}},
        {"tdLastSentCommand", {0, 3}},
        {"tdGetModel", {0}},
        {"tdTurnOff", {0}},
        {"tdClose", {}},
        {"tdTurnOn", {0}},
    };
    // Compares order and arguments as well as names. The setDevices call is absent because setters
    // are not journaled.
    EXPECT_EQ(ScriptedSwitch::journal(), expected);
}

TEST_F(Scripted, RawCountsAndIdsOverrideTheDevices) {
    ScriptedSwitch::setDevices({{1, "a", "", 0}});
    ScriptedSwitch::setRawCount(-3);
    ScriptedSwitch::setRawIds({-1, 7});
    EXPECT_EQ(tdGetNumberOfDevices(), -3);
    // Here -1 is the scripted id at index 0, while at index 2 it means that the list of two ids
    // has ended.
    EXPECT_EQ(tdGetDeviceId(0), -1);
    EXPECT_EQ(tdGetDeviceId(1), 7);
    EXPECT_EQ(tdGetDeviceId(2), -1);
    // Raw ids create no devices: 7 belongs to none, so its name is empty.
    EXPECT_STREQ(tdGetName(7), "");
}

TEST_F(Scripted, NullTextsAndTurnResultsAsScripted) {
    ScriptedSwitch::setDevices({{1, "a", "b", 0}});
    ScriptedSwitch::setNullTexts(true);
    ScriptedSwitch::setTurnResult(-4);
    // Device 1 has a name and a model, yet the null setting wins over both.
    EXPECT_EQ(tdGetName(1), nullptr);
    EXPECT_EQ(tdGetModel(1), nullptr);
    EXPECT_EQ(tdTurnOn(1), -4);
}

TEST_F(Scripted, TheChosenCallThrowsAndIsStillJournaled) {
    ScriptedSwitch::throwOn("tdGetName", "library gone", 2);
    // The first call only raises the count to 1. No devices are set, so it returns an empty text.
    EXPECT_NO_THROW(tdGetName(1));
    try {
        tdGetName(2);
        FAIL() << "the second tdGetName did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "library gone");
    }
    EXPECT_NO_THROW(tdGetName(3));
    ScriptedSwitch::throwOn("tdTurnOff", "every time", 0);
    EXPECT_THROW(tdTurnOff(0), std::runtime_error);
    EXPECT_THROW(tdTurnOff(0), std::runtime_error);
    // All five calls are listed, including the three that threw.
    EXPECT_EQ(ScriptedSwitch::functionsCalled(),
              (std::vector<std::string>{"tdGetName", "tdGetName", "tdGetName", "tdTurnOff",
                                        "tdTurnOff"}));
}

} // namespace
