// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

// Finding the router's switch at start, and closing the library with the window.
#include "KeeperFixture.h"

#include "RouterRules.h"

#include <algorithm>
#include <stdexcept>

namespace keepertest {
namespace {

// Builds the window over a scripted switch library and checks which device it takes as the
// router's switch, what it then shows and starts, and which library calls it made. Each window
// test first fills ScriptedSwitch, then constructs the window, whose creation handler runs the
// discovery, and afterwards reads the window's fields and the call journal. The script has to be
// complete before construction, because the search happens inside it. Script and journal are
// static state shared by the tests, so the fixture resets them around each one. The last table
// calls RouterNameKey directly and needs no window.
struct DiscoveryCase {
    const char* name;
    std::vector<ScriptedDevice> devices;
    bool found;
    std::int32_t id;
    QString label;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DiscoveryCase; failures then show the case name instead of the raw bytes of the struct.
void PrintTo(const DiscoveryCase& c, std::ostream* out) {
    *out << c.name;
}

// KeeperTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class Discovery : public KeeperTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, FindsTheSwitchByItsNameAndDescribesIt) {
    const DiscoveryCase& c = GetParam();
    Start(c.devices);

    EXPECT_EQ(window->RouterDeviceFound, c.found);
    // Id 0 is expected both when nothing matches and in the IdZero case, so only RouterDeviceFound
    // tells the two apart.
    EXPECT_EQ(window->RouterDeviceId, c.id);
    EXPECT_EQ(window->Label2->text(), c.label);
    EXPECT_EQ(window->CheckBox1->isChecked(), c.found);
    // Ticking the box ran its click handler: the checks start one interval from now.
    EXPECT_EQ(window->Timer1->Enabled(), c.found);
    EXPECT_EQ(window->Timer1->Interval(), 60000);
    EXPECT_FALSE(window->pingtimer->Enabled());
    EXPECT_EQ(Colour(), clRed);
    // No ping has been made yet, so even with a switch found the panel starts red and reports the
    // router as not found.
    EXPECT_EQ(Caption(), c.found ? QStringLiteral("Router not found")
                                 : QStringLiteral("Router switch not found!"));
    // Discovery writes no line of its own, and nothing is pinged.
    EXPECT_TRUE(LogMessages().isEmpty());
    EXPECT_TRUE(stack->Sent().empty());
}

// The last number of a device is its last command: 1 reads "Turned On", 2 "Turned Off", and 0 or
// 16 leave that part empty, as in "ROUTERN, , Modell: plug, ID: 6". Matching ignores case and
// outer blanks or controls, but the label keeps the name exactly as the library gave it.
INSTANTIATE_TEST_SUITE_P(
    Names, Discovery,
    ::testing::Values(
        DiscoveryCase{"ExactName",
                      {{3, "lamp", "dimmer", 2}, {9, "ROUTERN", "plug", 1}},
                      true,
                      9,
                      "ROUTERN, Turned On, Modell: plug, ID: 9"},
        DiscoveryCase{"SmallLetters",
                      {{4, "routern", "plug", 2}},
                      true,
                      4,
                      "routern, Turned Off, Modell: plug, ID: 4"},
        DiscoveryCase{"TrailingBlank",
                      {{4, "Routern ", "plug", 1}},
                      true,
                      4,
                      "Routern , Turned On, Modell: plug, ID: 4"},
        DiscoveryCase{"LeadingTab",
                      {{4, "\tROUTERN", "plug", 1}},
                      true,
                      4,
                      "\tROUTERN, Turned On, Modell: plug, ID: 4"},
        DiscoveryCase{"ControlCharactersBothEnds",
                      {{4, "\x01 routern\r\n", "m", 1}},
                      true,
                      4,
                      "\x01 routern\r\n, Turned On, Modell: m, ID: 4"},
        DiscoveryCase{"BlankInside", {{4, "ROUTER N", "plug", 1}}, false, 0, "(idle)"},
        DiscoveryCase{"MoreCharacters", {{4, "ROUTERN2", "plug", 1}}, false, 0, "(idle)"},
        DiscoveryCase{"EmptyName", {{4, "", "plug", 1}}, false, 0, "(idle)"},
        DiscoveryCase{"IdZero",
                      {{0, "ROUTERN", "x10", 2}},
                      true,
                      0,
                      "ROUTERN, Turned Off, Modell: x10, ID: 0"},
        DiscoveryCase{"LastCommandNeitherOnNorOff",
                      {{6, "ROUTERN", "plug", 16}},
                      true,
                      6,
                      "ROUTERN, , Modell: plug, ID: 6"},
        DiscoveryCase{
            "NoLastCommand", {{6, "ROUTERN", "", 0}}, true, 6, "ROUTERN, , Modell: , ID: 6"},
        DiscoveryCase{"TwoMatchesLowerIndexWins",
                      {{11, "ROUTERN", "first", 1}, {12, "ROUTERN", "second", 2}},
                      true,
                      11,
                      "ROUTERN, Turned On, Modell: first, ID: 11"},
        DiscoveryCase{"NoDevices", {}, false, 0, "(idle)"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// tdGetDeviceId takes an index and tdGetName the id it returned: index 0 gives id 1, a lamp, and
// index 1 gives id 2, the match. Index 2 is never asked for, although its name would match too.
TEST_F(KeeperTest, DiscoveryAsksTheLibraryInOrderAndStopsAtTheFirstMatch) {
    Start({{1, "lamp", "dimmer", 2}, {2, "ROUTERN", "plug", 1}, {3, "ROUTERN", "spare", 2}});
    const std::vector<SwitchCall> expected = {{"tdInit", {}},
                                              {"tdGetNumberOfDevices", {}},
                                              {"tdGetDeviceId", {0}},
                                              {"tdGetName", {1}},
                                              {"tdGetDeviceId", {1}},
                                              {"tdGetName", {2}},
                                              {"tdLastSentCommand", {2, 3}},
                                              {"tdGetModel", {2}}};
    EXPECT_EQ(ScriptedSwitch::journal(), expected);
}

TEST_F(KeeperTest, NegativeIdsAreSkippedWithoutAskingForTheirName) {
    ScriptedSwitch::setDevices({{7, "ROUTERN", "plug", 1}});
    // The raw count and ids stand in for those of the single device, so indexes 0, 1 and 2 give
    // -1, -5 and 7. Start would set the devices again, hence StartWithScriptAsIs.
    ScriptedSwitch::setRawCount(3);
    ScriptedSwitch::setRawIds({-1, -5, 7});
    StartWithScriptAsIs();

    EXPECT_TRUE(window->RouterDeviceFound);
    EXPECT_EQ(window->RouterDeviceId, 7);
    const std::vector<std::string> calls = ScriptedSwitch::functionsCalled();
    // One call in total, together with the argument check below, shows that the only name asked
    // for was that of id 7.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "tdGetName"), 1);
    for (const SwitchCall& call : ScriptedSwitch::journal()) {
        if (call.function == "tdGetName") {
            EXPECT_EQ(call.arguments, std::vector<int>{7});
        }
    }
}

TEST_F(KeeperTest, ACountOfZeroOrBelowLooksAtNoDevice) {
    for (const int count : {0, -1, -100}) {
        SCOPED_TRACE(count);
        // The journal gathers calls across windows; without a reset in each pass the exact
        // comparison below would also see those of the pass before.
        ScriptedSwitch::reset();
        ScriptedSwitch::setDevices({{7, "ROUTERN", "plug", 1}});
        ScriptedSwitch::setRawCount(count);
        StartWithScriptAsIs();
        EXPECT_FALSE(window->RouterDeviceFound);
        EXPECT_EQ(Caption(), QStringLiteral("Router switch not found!"));
        const std::vector<std::string> expected = {"tdInit", "tdGetNumberOfDevices"};
        EXPECT_EQ(ScriptedSwitch::functionsCalled(), expected);
        // Destroyed here, before the next reset. Otherwise the assignment in StartWithScriptAsIs
        // would destroy the old window only after the new one had run its discovery, and any call
        // made on the way out would land in the new journal.
        window.reset();
    }
}

TEST_F(KeeperTest, NullTextsFromTheLibraryAreEmptyAndDoNotMatch) {
    ScriptedSwitch::setDevices({{7, "ROUTERN", "plug", 1}});
    // The device's name would match, so the missing match can only come from the null texts.
    ScriptedSwitch::setNullTexts(true);
    StartWithScriptAsIs();
    EXPECT_FALSE(window->RouterDeviceFound);
    EXPECT_EQ(window->Label2->text(), QStringLiteral("(idle)"));
}

TEST_F(KeeperTest, NotFoundStartsNothingButTickingTheBoxByHandStillStartsTheChecks) {
    Start({{3, "lamp", "dimmer", 2}});
    EXPECT_FALSE(window->Timer1->Enabled());
    EXPECT_EQ(window->RouterDeviceId, 0);

    // A checkbox signals only a change of state, so this relies on discovery having left the box
    // unticked.
    window->CheckBox1->setChecked(true);
    EXPECT_TRUE(window->Timer1->Enabled());
    EXPECT_EQ(window->Timer1->Interval(), 60000);
}

TEST_F(KeeperTest, AFailureInsideDiscoveryIsLoggedAndTheWindowStillOpensUnticked) {
    ScriptedSwitch::setDevices({{7, "ROUTERN", "plug", 1}});
    ScriptedSwitch::throwOn("tdGetName", "device list unreadable");
    StartWithScriptAsIs();
    window->show();

    EXPECT_EQ(LogMessages(), QStringList{" - General Exception: device list unreadable"});
    EXPECT_FALSE(window->CheckBox1->isChecked());
    EXPECT_FALSE(window->Timer1->Enabled());
    // Not the "Router switch not found!" of a search that ran to its end: the exception cuts the
    // search short before that caption is set.
    EXPECT_EQ(Caption(), QStringLiteral("Router not found"));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(KeeperTest, DiscoveryClearsAwaitingRecovery) {
    StartWithRouterSwitch();
    ClickRestart();
    // Without this precondition the last check would pass even if the restart had never set the
    // flag.
    ASSERT_TRUE(window->AwaitingRecovery);
    // Runs the creation handler a second time on the living window, which repeats the discovery.
    window->FormCreate(window.get());
    EXPECT_FALSE(window->AwaitingRecovery);
}

TEST_F(KeeperTest, ClosingTheWindowClosesTheLibraryOnce) {
    StartWithRouterSwitch();
    window->show();
    EXPECT_TRUE(window->close());
    // SwitchCommands keeps only the on, off and close calls, so this also shows that closing
    // switches nothing. It is read before TearDown destroys the window.
    EXPECT_EQ(SwitchCommands(), std::vector<std::string>{"tdClose"});
    EXPECT_TRUE(LogMessages().isEmpty());
}

struct KeyCase {
    const char* name;
    std::string deviceName;
    std::string key;
};

class NameKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(NameKey, UpperCasesAndStripsBlanksAndControlsAtBothEnds) {
    EXPECT_EQ(RouterNameKey(GetParam().deviceName), GetParam().key);
}

// The explicit length 4 keeps both zero bytes of "\0 x\0"; without it the string would end at the
// first one and be empty. In "\xe9t\xe9" only the t changes, so bytes above the ASCII range are
// neither upper-cased nor stripped.
INSTANTIATE_TEST_SUITE_P(Keys, NameKey,
                         ::testing::Values(KeyCase{"Plain", "ROUTERN", "ROUTERN"},
                                           KeyCase{"Lower", "routern", "ROUTERN"},
                                           KeyCase{"InnerBlankKept", " router n ", "ROUTER N"},
                                           KeyCase{"AllBlank", " \t\r\n", ""},
                                           KeyCase{"InnerControlKept", "\tA\tB\t", "A\tB"},
                                           KeyCase{"CodeZeroAndThirtyTwo", std::string("\0 x\0", 4),
                                                   "X"},
                                           KeyCase{"HighBytesUntouched", "\xe9t\xe9", "\xe9T\xe9"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

} // namespace
} // namespace keepertest
