// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "WindowFixture.h"

#include "IdIcmpClient.h"
#include "TTimer.h"

#include <QAccessible>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>

#include <cmath>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

using WidgetOf = std::function<QWidget*(TfrmKeeperMain&)>;

// The widget and its parent are functions of the window, not pointers, because the table is
// written down before any fixture has made a window. Each case resolves them on the window of its
// own test.
struct PlaceCase {
    const char* name;
    WidgetOf widget;
    WidgetOf parent;
    QRect expected;
};

// googletest finds this overload by argument-dependent lookup, so it has to stand in the same
// namespace as the struct. A failing case is then shown by its name rather than as a dump of its
// bytes.
void PrintTo(const PlaceCase& c, std::ostream* out) {
    *out << c.name;
}

class DesignedPlace : public WindowTest, public ::testing::WithParamInterface<PlaceCase> {};

// geometry() is relative to the parent widget, so the rectangle means something only together with
// the parent checked before it.
TEST_P(DesignedPlace, IsWhereTheDesignPutsIt) {
    const PlaceCase& c = GetParam();
    QWidget* widget = c.widget(*window);
    EXPECT_EQ(widget->parentWidget(), c.parent(*window));
    EXPECT_EQ(widget->geometry(), c.expected);
}

// Stands for the window itself as the parent, for panels and labels that lie directly on it.
// Controls inside a panel name that panel through MEMBER instead.
WidgetOf Form() {
    return [](TfrmKeeperMain& w) -> QWidget* {
        return &w;
    };
}

// Turns a member's name into a lambda that fits WidgetOf. The explicit return type converts the
// different control types to QWidget*, so that they can share one table.
#define MEMBER(name) ([](TfrmKeeperMain& w) -> QWidget* { return w.name; })

// The outer rectangles tile the 545 by 126 client area. Side by side, Panel2 and Panel3 take 257 +
// 288 = 545 pixels. From the top, the panels take 96, Label4 13 and Panel1 17, which makes 126.
// ListBox1 fills Panel3, so its rectangle is Panel3's size at (0, 0). Whoever changes one number
// here has to keep these sums.
INSTANTIATE_TEST_SUITE_P(
    Controls, DesignedPlace,
    ::testing::Values(
        PlaceCase{"Panel1", MEMBER(Panel1), Form(), QRect(0, 109, 545, 17)},
        PlaceCase{"Label4", MEMBER(Label4), Form(), QRect(0, 96, 545, 13)},
        PlaceCase{"Panel2", MEMBER(Panel2), Form(), QRect(0, 0, 257, 96)},
        PlaceCase{"Panel3", MEMBER(Panel3), Form(), QRect(257, 0, 288, 96)},
        PlaceCase{"ListBox1", MEMBER(ListBox1), MEMBER(Panel3), QRect(0, 0, 288, 96)},
        PlaceCase{"Edit1", MEMBER(Edit1), MEMBER(Panel2), QRect(72, 37, 121, 21)},
        PlaceCase{"Button1", MEMBER(Button1), MEMBER(Panel2), QRect(199, 35, 50, 25)},
        PlaceCase{"CheckBox1", MEMBER(CheckBox1), MEMBER(Panel2), QRect(17, 69, 153, 17)},
        PlaceCase{"Button2", MEMBER(Button2), MEMBER(Panel2), QRect(144, 64, 107, 25)}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Holds a position but no size: the size of these labels follows from the font in use, so the test
// works it out from the label itself.
struct LabelCase {
    const char* name;
    WidgetOf label;
    QPoint position;
    QString text;
};

void PrintTo(const LabelCase& c, std::ostream* out) {
    *out << c.name;
}

class DesignedLabel : public WindowTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(DesignedLabel, StandsAtItsPlaceSizedToItsText) {
    const LabelCase& c = GetParam();
    // The cast gives null when the member is not a QLabel. The ASSERT after it ends the test
    // there, before the pointer is used.
    auto* label = qobject_cast<QLabel*>(c.label(*window));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->parentWidget(), window->Panel2);
    EXPECT_EQ(label->pos(), c.position);
    EXPECT_EQ(label->text(), c.text);
    // Size equal to the hint means the label was fitted to its text. Height equal to one line of
    // the font means no margin or second line was added to it.
    EXPECT_EQ(label->size(), label->sizeHint());
    EXPECT_EQ(label->height(), QFontMetrics(label->font()).height());
    EXPECT_FALSE(label->wordWrap());
}

INSTANTIATE_TEST_SUITE_P(
    Labels, DesignedLabel,
    ::testing::Values(LabelCase{"Label1", MEMBER(Label1), QPoint(8, 16), QStringLiteral("Device:")},
                      LabelCase{"Label2", MEMBER(Label2), QPoint(48, 16), QStringLiteral("(idle)")},
                      LabelCase{"Label3", MEMBER(Label3), QPoint(8, 40),
                                QStringLiteral("Router IP:")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(WindowTest, ClientAreaHasTheDesignedSizeAndNoLimits) {
    EXPECT_EQ(window->size(), QSize(545, 126));
    // A minimum of 0 by 0 and a maximum of QWIDGETSIZE_MAX are Qt's values for a widget without
    // size limits, so the user may resize the window freely.
    EXPECT_EQ(window->minimumSize(), QSize(0, 0));
    EXPECT_EQ(window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    EXPECT_FALSE(window->windowTitle().isEmpty());
    EXPECT_TRUE(window->isWindow());
}

// As designed but for the status caption, which the creation handler set: no switch was found.
// (With the switch found the designed "Router not found" stays: DiscoveryTest.)
TEST_F(WindowTest, StartsInTheDesignedState) {
    EXPECT_EQ(window->Panel1->Caption(), QStringLiteral("Router switch not found!"));
    EXPECT_EQ(window->Panel1->Color(), clRed);
    EXPECT_EQ(window->Panel1->palette().color(QPalette::WindowText), clWhite);
    EXPECT_TRUE(window->Panel1->autoFillBackground());
    EXPECT_EQ(window->Label4->text(), QStringLiteral("Status:"));
    EXPECT_TRUE(window->Label4->alignment() & Qt::AlignLeft);
    EXPECT_EQ(window->Label2->text(), QStringLiteral("(idle)"));
    EXPECT_EQ(window->Edit1->text(), QStringLiteral("192.168.0.9"));
    // A QLineEdit starts with a limit of 32767 characters, so this value holds only if the window
    // sets it explicitly.
    EXPECT_EQ(window->Edit1->maxLength(), std::numeric_limits<int>::max());
    EXPECT_EQ(window->Button1->text(), QStringLiteral("Ping"));
    EXPECT_EQ(window->Button2->text(), QStringLiteral("Restart router"));
    EXPECT_EQ(window->CheckBox1->text(), QStringLiteral("Keep router alive"));
    EXPECT_FALSE(window->CheckBox1->isChecked());
    EXPECT_FALSE(window->CheckBox1->isTristate());
    // This caption is set but does not show, because ListBox1 covers the whole of Panel3.
    EXPECT_EQ(window->Panel3->Caption(), QStringLiteral("Panel3"));
    EXPECT_EQ(window->Panel2->Caption(), QString());
    EXPECT_EQ(window->ListBox1->count(), 0);
}

TEST_F(WindowTest, StatusPanelHasARaisedAndALoweredBevelOtherPanelsNone) {
    EXPECT_EQ(window->Panel1->frameShape(), QFrame::Box);
    EXPECT_EQ(window->Panel1->frameShadow(), QFrame::Raised);
    // For a QFrame box this is the full width of the bevel on one side, the raised and the lowered
    // line together. The caption test further down takes it off both sides to get the room left
    // for text.
    EXPECT_EQ(window->Panel1->frameWidth(), 2);
    EXPECT_EQ(window->Panel2->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(window->Panel3->frameShape(), QFrame::NoFrame);
}

TEST_F(WindowTest, StatusPanelPaintsItsColourAndCaption) {
    const QImage image = window->Panel1->grab().toImage();
    // Four pixels in is past the 2-pixel bevel and still far left of the centred caption, so this
    // point shows the plain background.
    const QPoint middleLeft(4, image.height() / 2);
    EXPECT_EQ(QColor(image.pixel(middleLeft)), clRed);
    bool whiteText = false;
    // Walks along the middle row until a pixel is light enough to belong to the white caption. The
    // limit of 200 out of 255 also accepts strokes softened by anti-aliasing.
    for (int x = 0; x < image.width() && !whiteText; ++x)
        whiteText = QColor(image.pixel(x, image.height() / 2)).lightness() > 200;
    EXPECT_TRUE(whiteText) << "no caption painted";
}

TEST_F(WindowTest, EveryControlUsesTheWindowFontAtElevenPixels) {
    // Tahoma where it is installed, else the closest stand-in the system offers.
    QString expectedFamily = QFontInfo(QFont(QStringLiteral("sans-serif"))).family();
    // The order is the order of preference: the first installed family wins and the loop stops.
    // With none of them installed, the family behind the generic sans-serif stays expected.
    for (const char* family : {"Tahoma", "Liberation Sans", "DejaVu Sans Condensed", "FreeSans"}) {
        if (QFontDatabase::hasFamily(QString::fromLatin1(family))) {
            // The name goes through QFontInfo because the system may resolve a family to another
            // name. The controls' fonts are resolved the same way below, so like is compared with
            // like.
            expectedFamily = QFontInfo(QFont(QString::fromLatin1(family))).family();
            break;
        }
    }
    const QList<QWidget*> controls{
        window->Label4, window->Panel1,  window->Label1,    window->Label2,  window->Label3,
        window->Edit1,  window->Button1, window->CheckBox1, window->Button2, window->ListBox1};
    for (QWidget* control : controls) {
        SCOPED_TRACE(control->metaObject()->className());
        EXPECT_EQ(control->font().pixelSize(), 11);
        // font() tells what was asked for, QFontInfo what the system really picked. Both have to
        // come to 11 pixels, or a bitmap font of a nearby size could pass unnoticed.
        const QFontInfo used(control->font());
        EXPECT_EQ(used.pixelSize(), 11);
        EXPECT_EQ(used.family(), expectedFamily);
        EXPECT_FALSE(used.bold());
        EXPECT_FALSE(used.italic());
    }
}

// The labels stand at their designed places; the window font must leave each text room before
// the control to its right, as Tahoma does.
TEST_F(WindowTest, LabelTextsEndBeforeTheControlsBesideThem) {
    // Gives the x at which the text ends, in Panel2's coordinates. The labels and their neighbours
    // are all children of Panel2, so the result can be compared with the neighbour's x directly.
    const auto ink = [](const QLabel* label) {
        return label->x() + label->fontMetrics().horizontalAdvance(label->text());
    };
    // Label1 starts at 8 and Label2 at 48, so "Device:" may be at most 38 pixels wide: 8 + 38 = 46
    // is below 47. For Label3 and the edit box at 72 the same sum leaves 62.
    EXPECT_LT(ink(window->Label1), window->Label2->x() - 1) << "\"Device:\" touches \"(idle)\"";
    EXPECT_LT(ink(window->Label3), window->Edit1->x() - 1) << "\"Router IP:\" touches the box";
}

TEST_F(WindowTest, NonVisualComponentsHaveTheirDesignedSettings) {
    EXPECT_FALSE(window->Timer1->Enabled());
    EXPECT_EQ(window->Timer1->Interval(), 60000);
    // Whether a timer is enabled and whether it is counting down are asked separately, so that a
    // timer reported as disabled is also known not to be running underneath.
    EXPECT_FALSE(window->Timer1->IsCountingDown());
    EXPECT_FALSE(window->pingtimer->Enabled());
    EXPECT_EQ(window->pingtimer->Interval(), 5000);
    EXPECT_FALSE(window->pingtimer->IsCountingDown());
    ASSERT_NE(window->IdIcmpClient1, nullptr);
    // 1 and 58 are the protocol numbers of ICMP and ICMPv6.
    EXPECT_EQ(window->IdIcmpClient1->Protocol(), 1);
    EXPECT_EQ(window->IdIcmpClient1->ProtocolIPv6(), 58);
    EXPECT_EQ(window->IdIcmpClient1->IPVersion(), TIdIPVersion::Id_IPv4);
    EXPECT_EQ(window->IdIcmpClient1->PacketSize(), 512);
    EXPECT_TRUE(window->IdIcmpClient1->Host().empty());
    EXPECT_TRUE(static_cast<bool>(window->IdIcmpClient1->OnReply()));
    ASSERT_NE(window->ApplicationEvents1, nullptr);
    EXPECT_TRUE(static_cast<bool>(window->ApplicationEvents1->OnException));
}

TEST_F(WindowTest, TheHandlersSharedStateStartsCleared) {
    // The creation handler has already run when this is read. With no device listed it has to
    // leave the id at 0 and the found flag false.
    EXPECT_EQ(window->RouterDeviceId, 0);
    EXPECT_FALSE(window->RouterDeviceFound);
    EXPECT_FALSE(window->AwaitingRecovery);
}

TEST_F(WindowTest, ComponentsAreCreatedInTheDesignedOrder) {
    const QObjectList children = window->children();
    // children() keeps the order of creation as long as no widget is raised or lowered, so
    // comparing positions in it compares when the components were made.
    const auto at = [&](QObject* o) {
        return children.indexOf(o);
    };
    EXPECT_LT(at(window->Timer1), at(window->pingtimer));
    EXPECT_LT(at(window->pingtimer), at(window->Label4));
    EXPECT_LT(at(window->Label4), at(window->Panel1));
    EXPECT_LT(at(window->Panel1), at(window->Panel2));
    EXPECT_LT(at(window->Panel2), at(window->Panel3));
    EXPECT_LT(at(window->Panel3), at(window->ApplicationEvents1));
}

// nextInFocusChain() runs in a ring through all widgets of the window, including those that Tab
// skips. The loop starts at the check box, keeps the widgets Tab can stop at, and ends when it
// comes round to the check box again.
TEST_F(WindowTest, FocusGoesFromTheBoxToTheEditTheButtonsAndTheLog) {
    QList<QWidget*> order;
    QWidget* widget = window->CheckBox1;
    do {
        // These are the conditions under which Tab stops at a widget: its policy takes Tab focus,
        // and it is visible and enabled.
        if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisible() && widget->isEnabled())
            order << widget;
        widget = widget->nextInFocusChain();
    } while (widget != window->CheckBox1 && order.size() < 20);
    const QList<QWidget*> expected{window->CheckBox1, window->Edit1, window->Button1,
                                   window->Button2, window->ListBox1};
    EXPECT_EQ(order, expected);
    // Panels and labels must not take the focus at all, neither by Tab nor by a click.
    for (QWidget* noFocus :
         QList<QWidget*>{window->Panel1, window->Panel2, window->Panel3, window->Label1,
                         window->Label2, window->Label3, window->Label4})
        EXPECT_EQ(noFocus->focusPolicy(), Qt::NoFocus);
}

TEST_F(WindowTest, TabKeyWalksTheFocusOrder) {
    // QApplication::focusWidget() is null while no window is active, so the test has to wait for
    // activation before it sends keys.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->CheckBox1->setFocus(Qt::TabFocusReason);
    // The list starts after the check box, which gets the focus first, and ends with it: Tab on
    // the log has to wrap round to the beginning.
    const QList<QWidget*> expected{window->Edit1, window->Button1, window->Button2,
                                   window->ListBox1, window->CheckBox1};
    for (QWidget* next : expected) {
        // The key goes to whatever has the focus now, so each step builds on the one before, and a
        // wrong stop also upsets the steps after it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next);
    }
}

TEST_F(WindowTest, RestartButtonLiesAboveTheCheckBoxWhereTheyOverlap) {
    // Both are children of Panel2, so their rectangles can be intersected directly. The button
    // covers x 144 to 250 and the box 17 to 169, the button y 64 to 88 and the box 69 to 85. What
    // they share is 26 by 17 pixels at (144, 69), with its centre at (156, 77).
    const QRect overlap = window->Button2->geometry() & window->CheckBox1->geometry();
    ASSERT_FALSE(overlap.isEmpty());
    // childAt() returns the topmost child at a point, which is also the one a real click there
    // would reach.
    EXPECT_EQ(window->Panel2->childAt(overlap.center()), window->Button2);
}

TEST_F(WindowTest, EditBoxSelectsItsWholeTextWhenItGetsTheFocus) {
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->CheckBox1->setFocus();
    // A mouse press in a line edit places the caret and drops any selection. The selection
    // therefore has to be there after the press has been handled, not just at the moment the focus
    // arrives.
    QTest::mouseClick(window->Edit1, Qt::LeftButton, {}, QPoint(10, 10));
    TApplication::ProcessMessages();
    EXPECT_TRUE(window->Edit1->hasFocus());
    EXPECT_EQ(window->Edit1->selectedText(), QStringLiteral("192.168.0.9"));

    // Clears what the click left selected, so that the second check can pass only through a new
    // selection made when Tab brings the focus back.
    window->Edit1->deselect();
    window->CheckBox1->setFocus();
    QTest::keyClick(window->CheckBox1, Qt::Key_Tab);
    TApplication::ProcessMessages();
    EXPECT_EQ(window->Edit1->selectedText(), QStringLiteral("192.168.0.9"));
}

TEST_F(WindowTest, EnterInTheEditBoxStartsNothing) {
    // The spies count what reaches the buttons and the check box. Their sum must stay 0 after both
    // keys, Key_Return being the main key and Key_Enter the one on the keypad.
    QSignalSpy pings(window->Button1, &QPushButton::clicked);
    QSignalSpy restarts(window->Button2, &QPushButton::clicked);
    QSignalSpy box(window->CheckBox1, &QCheckBox::toggled);
    window->Edit1->setFocus();
    QTest::keyClick(window->Edit1, Qt::Key_Return);
    QTest::keyClick(window->Edit1, Qt::Key_Enter);
    TApplication::ProcessMessages();
    EXPECT_EQ(pings.count() + restarts.count() + box.count(), 0);
    EXPECT_FALSE(window->Button1->isDefault());
    EXPECT_FALSE(window->Button2->isDefault());
    // An auto-default button can be pressed by Enter from another field when it sits in a dialog,
    // so both flags have to be off on both buttons.
    EXPECT_FALSE(window->Button1->autoDefault());
    EXPECT_FALSE(window->Button2->autoDefault());
    EXPECT_EQ(window->Edit1->text(), QStringLiteral("192.168.0.9"));
}

TEST_F(WindowTest, ALongDeviceDescriptionStaysOnOneLineAndIsCutAtThePanelEdge) {
    // Taken while the label still holds its short text, as the measure of one line.
    const int oneLine = window->Label2->height();
    window->Label2->setText(QStringLiteral(
        "ROUTERN, Turned On, Modell: selflearning-switch:nexa-with-a-very-long-model, ID: 1"));
    EXPECT_EQ(window->Label2->height(), oneLine);
    // The label grows past the panel instead of shrinking or wrapping. Qt clips a child to its
    // parent, and that is what cuts the text at the panel's edge.
    EXPECT_GT(window->Label2->geometry().right(), window->Panel2->width());
    EXPECT_EQ(window->Label2->pos(), QPoint(48, 16));
}

struct ResizeCase {
    const char* name;
    QSize size;
};

void PrintTo(const ResizeCase& c, std::ostream* out) {
    *out << c.name;
}

class Resizing : public WindowTest, public ::testing::WithParamInterface<ResizeCase> {};

// The expected rectangles follow from the window's size. The bottom 30 pixels belong to Panel1
// (17) and Label4 (13), Panel2 keeps its width of 257, and Panel3 gets the rest. At 800 by 300,
// Panel1 is at y 283, Label4 at y 270, and Panel3 is 543 by 270.
TEST_P(Resizing, WidensTheStatusStripAndTheLogOnly) {
    const QSize size = GetParam().size;
    const int w = size.width();
    const int h = size.height();
    window->resize(size);
    TApplication::ProcessMessages();
    // The sums below hold for exactly this size, so the test stops here if the platform gave the
    // window another one.
    ASSERT_EQ(window->size(), size);
    EXPECT_EQ(window->Panel1->geometry(), QRect(0, h - 17, w, 17));
    EXPECT_EQ(window->Label4->geometry(), QRect(0, h - 30, w, 13));
    EXPECT_EQ(window->Panel2->geometry(), QRect(0, 0, 257, std::max(0, h - 30)));
    // The width and the height stop at 0 when the window is smaller than the fixed parts. At 200
    // by 40, Panel3 is 0 wide and 10 high, while Panel2 is still 257 wide and reaches beyond the
    // window.
    EXPECT_EQ(window->Panel3->geometry(), QRect(257, 0, std::max(0, w - 257), std::max(0, h - 30)));
    EXPECT_EQ(window->ListBox1->geometry(), QRect(QPoint(0, 0), window->Panel3->size()));
    EXPECT_EQ(window->Edit1->geometry(), QRect(72, 37, 121, 21));
    EXPECT_EQ(window->Button2->geometry(), QRect(144, 64, 107, 25));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Resizing,
                         ::testing::Values(ResizeCase{"Designed", {545, 126}},
                                           ResizeCase{"Larger", {800, 300}},
                                           ResizeCase{"Taller", {545, 400}},
                                           ResizeCase{"Narrower", {400, 126}},
                                           ResizeCase{"Tiny", {200, 40}}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct StatusCase {
    const char* name;
    // Runs on a freshly made window, whose status is red with the caption that no switch was
    // found. Each case has to end in a state that differs from this one, or it would prove
    // nothing.
    std::function<void(TfrmKeeperMain&)> change;
    QColor colour;
    QString caption;
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.name;
}

class Status : public WindowTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Status, SetsColourAndCaptionTogetherOrOneAlone) {
    const StatusCase& c = GetParam();
    c.change(*window);
    EXPECT_EQ(window->Panel1->Color(), c.colour);
    EXPECT_EQ(window->Panel1->Caption(), c.caption);
    // The accessible name has to follow the caption whichever of the setters changed it, so that a
    // screen reader announces the same status.
    EXPECT_EQ(window->Panel1->accessibleName(), c.caption);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Status,
    ::testing::Values(StatusCase{"Both",
                                 [](TfrmKeeperMain& w) {
                                     w.SetStatus(clOrange, QStringLiteral("Pinging router..."));
                                 },
                                 clOrange, QStringLiteral("Pinging router...")},
                      StatusCase{"CaptionAloneKeepsTheColour",
                                 [](TfrmKeeperMain& w) {
                                     w.SetStatus(
                                         clGreen,
                                         QStringLiteral("192.168.0.9 = 192.168.0.9 Echo 1ms"));
                                     // The green and the longer caption set just before must not
                                     // both survive: the colour stays, the text is replaced.
                                     w.SetStatusCaption(QStringLiteral("Router turned off..."));
                                 },
                                 clGreen, QStringLiteral("Router turned off...")},
                      StatusCase{"ColourAloneKeepsTheCaption",
                                 [](TfrmKeeperMain& w) {
                                     w.SetStatusCaption(QStringLiteral("Router turned on..."));
                                     w.SetStatusColor(clOrange);
                                 },
                                 clOrange, QStringLiteral("Router turned on...")},
                      StatusCase{"BackToTheFirstState",
                                 [](TfrmKeeperMain& w) {
                                     // The window starts out red, so it is turned green first. The
                                     // red found at the end can then come only from the second
                                     // call.
                                     w.SetStatus(clGreen, QStringLiteral("x"));
                                     w.SetStatus(clRed, QStringLiteral("Router not found"));
                                 },
                                 clRed, QStringLiteral("Router not found")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// How a test makes one kind of dispatch fail: it connects a throwing slot to the same signal
// the window's handler hangs on, then lets the event happen the way the user or the system
// makes it happen.
struct FailingDispatchCase {
    const char* name;
    std::function<void(TfrmKeeperMain&, const std::string& message)> makeFail;
    std::function<void(TfrmKeeperMain&)> trigger;
};

void PrintTo(const FailingDispatchCase& c, std::ostream* out) {
    *out << c.name;
}

// The window's own handler on the event is taken off first, so that the failing one is all that
// runs: the dispatch path is under test here, the handlers have tests of their own.
template <typename Source, typename Signal>
void ThrowOn(TfrmKeeperMain& w, Source* source, Signal signal, const std::string& message) {
    // Takes off the connections from this signal to the window and no others. It has to come
    // before the connect: the throwing slot has the window as its context object too, and would be
    // removed along with them.
    QObject::disconnect(source, signal, &w, nullptr);
    // The message is captured by value because the slot runs long after this function and its
    // arguments are gone.
    QObject::connect(source, signal, &w, [message] { throw std::runtime_error(message); });
}

void ThrowOnTick(TfrmKeeperMain& w, TTimer* timer, const std::string& message) {
    QObject::disconnect(timer, &TTimer::Tick, &w, nullptr);
    // Like the window's own tick handlers: disable first, so one tick is all there is.
    QObject::connect(timer, &TTimer::Tick, &w, [timer, message] {
        // Has to come before the throw, which leaves the slot at once. RunTimer waits for the
        // timer to be disabled, and a timer still enabled would tick again after 20 ms and add
        // further log lines.
        timer->SetEnabled(false);
        throw std::runtime_error(message);
    });
}

// Makes the real timer tick soon instead of after its designed 60 or 5 seconds, then runs the
// event loop until the tick has disabled it or 5 seconds have passed. The result of the wait is
// dropped: without a tick there is no log line, and the caller's count fails.
void RunTimer(TTimer* timer) {
    timer->SetInterval(20);
    timer->SetEnabled(true);
    (void)QTest::qWaitFor([timer] { return !timer->Enabled(); }, 5000);
}

class FailingDispatch : public WindowTest,
                        public ::testing::WithParamInterface<FailingDispatchCase> {};

// Each case prepares the failure and then sets it off. Afterwards the log must hold one line with
// that case's message, the status must be untouched, and the event loop must still deliver
// messages.
TEST_P(FailingDispatch, GivesExactlyOneGeneralExceptionLineAndTheProgramGoesOn) {
    const FailingDispatchCase& c = GetParam();
    const QString captionBefore = window->Panel1->Caption();
    // Built from the case's name, so the line in the log can be traced to this failure. PostedCall
    // throws its own text and has to spell it the same way.
    const std::string message = std::string("failure in ") + c.name;
    c.makeFail(*window, message);
    c.trigger(*window);
    // Gives a second log line the time to turn up, so that the count below really means one and no
    // more.
    QTest::qWait(50);

    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
    // The time of day is optional in the stamp, so a date alone matches as well. The message is
    // escaped to be taken literally, and the anchors at both ends allow nothing before or after
    // it.
    const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d( \\d\\d:\\d\\d:\\d\\d)? - General Exception: ") +
        QRegularExpression::escape(QString::fromStdString(message)) + u'$');
    EXPECT_TRUE(form.match(lines[0]).hasMatch()) << lines[0].toStdString();
    // The new line is also made the current one in the log.
    EXPECT_EQ(window->ListBox1->currentRow(), 0);
    EXPECT_EQ(window->Panel1->Caption(), captionBefore);

    // The loop goes on: later messages are still handled.
    bool later = false;
    // A queued call is not run here but by the loop, so the flag can turn true only if the
    // messages are still processed after the exception.
    QMetaObject::invokeMethod(
        window.get(), [&later] { later = true; }, Qt::QueuedConnection);
    TApplication::ProcessMessages();
    EXPECT_TRUE(later);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatches, FailingDispatch,
    ::testing::Values(FailingDispatchCase{"PingClick",
                                          [](TfrmKeeperMain& w, const std::string& m) {
                                              ThrowOn(w, w.Button1, &QPushButton::clicked, m);
                                          },
                                          [](TfrmKeeperMain& w) {
                                              QTest::mouseClick(w.Button1, Qt::LeftButton);
                                          }},
                      FailingDispatchCase{"RestartClick",
                                          [](TfrmKeeperMain& w, const std::string& m) {
                                              ThrowOn(w, w.Button2, &QPushButton::clicked, m);
                                          },
                                          [](TfrmKeeperMain& w) {
                                              QTest::mouseClick(w.Button2, Qt::LeftButton);
                                          }},
                      FailingDispatchCase{"CheckBoxClick",
                                          [](TfrmKeeperMain& w, const std::string& m) {
                                              ThrowOn(w, w.CheckBox1, &QCheckBox::toggled, m);
                                          },
                                          [](TfrmKeeperMain& w) {
                                              // Clicks near the left end, where the box itself is
                                              // drawn, rather than in the middle of the control,
                                              // which is QTest's default.
                                              QTest::mouseClick(w.CheckBox1, Qt::LeftButton, {},
                                                                QPoint(6, 8));
                                          }},
                      FailingDispatchCase{"CheckTimerTick",
                                          [](TfrmKeeperMain& w, const std::string& m) {
                                              ThrowOnTick(w, w.Timer1, m);
                                          },
                                          [](TfrmKeeperMain& w) {
                                              RunTimer(w.Timer1);
                                          }},
                      FailingDispatchCase{"WatchdogTick",
                                          [](TfrmKeeperMain& w, const std::string& m) {
                                              ThrowOnTick(w, w.pingtimer, m);
                                          },
                                          [](TfrmKeeperMain& w) {
                                              RunTimer(w.pingtimer);
                                          }},
                      FailingDispatchCase{
                          "PostedCall", [](TfrmKeeperMain&, const std::string&) {},
                          [](TfrmKeeperMain& w) {
                              // There is no signal to take over in this case, which is why its
                              // makeFail is empty. The exception comes straight out of a posted
                              // call while the loop delivers it.
                              QMetaObject::invokeMethod(
                                  &w, [] { throw std::runtime_error("failure in PostedCall"); },
                                  Qt::QueuedConnection);
                              TApplication::ProcessMessages();
                          }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(WindowTest, AFailingCloseHandlerIsLoggedOnceAndTheWindowStillCloses) {
    // Here the window's own connections stay in place: the throwing handler is added to them, not
    // put in their stead.
    QObject::connect(window.get(), &TForm::OnClose, window.get(),
                     [] { throw std::runtime_error("library already closed"); });
    // A QPointer turns null by itself when its object is destroyed, so it can be asked safely even
    // if the window were gone.
    const QPointer<TfrmKeeperMain> alive(window.get());
    EXPECT_TRUE(window->close());
    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" - General Exception: library already closed")));
    EXPECT_FALSE(window->isVisible());
    // Closed, not destroyed: the window and its log are still there until the loop ends.
    EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose));
    // Deferred deletions are normally carried out by the event loop. Delivering them by hand would
    // destroy the window now if closing had asked for it, so the check below cannot pass merely
    // because the deletion was still waiting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(alive.isNull());
}

TEST_F(WindowTest, ClosingRunsTheCloseHandlerAndAsksNothing) {
    int closeHandlers = 0;
    QObject::connect(window.get(), &TForm::OnClose, window.get(), [&] { ++closeHandlers; });
    // close() returns true when the window accepted it. A question to the user would hold up this
    // call, as nobody is there to answer.
    EXPECT_TRUE(window->close());
    EXPECT_EQ(closeHandlers, 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(LogLines().isEmpty());
    EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose));
}

struct AccessibleCase {
    const char* name;
    WidgetOf widget;
    // Name is what a control is called, Value what it contains. The edit box appears once for
    // each: its name is the caption of the label beside it, its value the router's address.
    QAccessible::Text kind;
    QString expected;
};

void PrintTo(const AccessibleCase& c, std::ostream* out) {
    *out << c.name;
}

class Accessible : public WindowTest, public ::testing::WithParamInterface<AccessibleCase> {};

TEST_P(Accessible, ControlExposesItsText) {
    const AccessibleCase& c = GetParam();
    // The interface belongs to Qt, which keeps it for the widget, so the test must not delete it.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(c.widget(*window));
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(c.kind), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Controls, Accessible,
    ::testing::Values(
        AccessibleCase{"StatusPanel", MEMBER(Panel1), QAccessible::Name,
                       QStringLiteral("Router switch not found!")},
        AccessibleCase{"StatusLabel", MEMBER(Label4), QAccessible::Name, QStringLiteral("Status:")},
        AccessibleCase{"DeviceLabel", MEMBER(Label1), QAccessible::Name, QStringLiteral("Device:")},
        AccessibleCase{"DeviceDescription", MEMBER(Label2), QAccessible::Name,
                       QStringLiteral("(idle)")},
        AccessibleCase{"AddressLabel", MEMBER(Label3), QAccessible::Name,
                       QStringLiteral("Router IP:")},
        AccessibleCase{"AddressBoxName", MEMBER(Edit1), QAccessible::Name,
                       QStringLiteral("Router IP:")},
        AccessibleCase{"AddressBoxValue", MEMBER(Edit1), QAccessible::Value,
                       QStringLiteral("192.168.0.9")},
        AccessibleCase{"PingButton", MEMBER(Button1), QAccessible::Name, QStringLiteral("Ping")},
        AccessibleCase{"RestartButton", MEMBER(Button2), QAccessible::Name,
                       QStringLiteral("Restart router")},
        AccessibleCase{"CheckBox", MEMBER(CheckBox1), QAccessible::Name,
                       QStringLiteral("Keep router alive")}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(WindowTest, AccessibleStatusFollowsEveryStatusChange) {
    // Fetched once, before the changes. Reading the new names through the same interface shows
    // that they are looked up each time and not kept from the first query.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(window->Panel1);
    ASSERT_NE(face, nullptr);
    window->SetStatus(clOrange, QStringLiteral("Pinging router..."));
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Pinging router..."));
    window->SetStatusCaption(QStringLiteral("Router turned on..."));
    EXPECT_EQ(face->text(QAccessible::Name), QStringLiteral("Router turned on..."));
}

TEST_F(WindowTest, AccessibleCheckBoxTellsItsState) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(window->CheckBox1);
    ASSERT_NE(face, nullptr);
    // state() returns a copy, so it has to be asked again after the change.
    EXPECT_FALSE(face->state().checked);
    window->CheckBox1->setChecked(true);
    EXPECT_TRUE(face->state().checked);
}

TEST_F(WindowTest, AccessibleLogListsItsLines) {
    window->AddLogEntry(QStringLiteral(" - Router turned Off"));
    window->AddLogEntry(QStringLiteral(" - Router turned On"));
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(window->ListBox1);
    ASSERT_NE(face, nullptr);
    QStringList names;
    // Collects the names of the list's accessible children. child() may return null for an index,
    // and such entries are passed over.
    for (int i = 0; i < face->childCount(); ++i) {
        if (QAccessibleInterface* child = face->child(i))
            names << child->text(QAccessible::Name);
    }
    // AddLogEntry puts a time stamp in front of the text, so the expected names are read back from
    // the list instead of being written out here.
    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(names.contains(lines[0])) << names.join(u'|').toStdString();
    EXPECT_TRUE(names.contains(lines[1])) << names.join(u'|').toStdString();
}

// An unset variable reads as an empty string, which does not convert to a number, so it gives the
// fallback just as text that is no number does.
double EnvironmentNumber(const char* name, double otherwise) {
    bool ok = false;
    const double value = qEnvironmentVariable(name).toDouble(&ok);
    return ok ? value : otherwise;
}

// Runs at the normal density, with QT_SCALE_FACTOR=1.25 (Qt scales the whole window) and with a
// reported density of 120 dpi and no device pixel ratio (the window scales itself at load).
TEST(Scaling, WindowAndFontsComeOutLargerInProportion) {
    const double pixelRatio = EnvironmentNumber("QT_SCALE_FACTOR", 1.0);
    const bool qtScales = qEnvironmentVariable("QT_ENABLE_HIGHDPI_SCALING") != QStringLiteral("0");
    // Just one of the two factors carries the scaling. When Qt scales, logical sizes stay as
    // designed, growth is 1 and the pixel ratio does the work. When Qt's scaling is off, the
    // window enlarges itself by the density: 120 / 96 = 1.25.
    const double growth = qtScales ? 1.0 : EnvironmentNumber("QT_FONT_DPI", 96.0) / 96.0;

    TfrmKeeperMain window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_DOUBLE_EQ(window.devicePixelRatioF(), pixelRatio);
    // Font sizes are whole pixels: at a growth of 1.25, 11 becomes 13.75 and is rounded to 14.
    EXPECT_EQ(window.font().pixelSize(), std::lround(11 * growth));
    EXPECT_EQ(window.Panel1->font().pixelSize(), std::lround(11 * growth));

    // In logical pixels the layout grows with the density alone, all of it by one ratio.
    const double ratio = window.width() / 545.0;
    // The ratio is measured from the window's width and may be up to a tenth away from the growth.
    // The parts are then held to this measured ratio, much more tightly.
    EXPECT_NEAR(ratio, growth, 0.1 * growth);
    EXPECT_NEAR(window.height() / 126.0, ratio, 0.02);
    EXPECT_NEAR(window.Edit1->x() / 72.0, ratio, 0.03);
    EXPECT_NEAR(window.Edit1->width() / 121.0, ratio, 0.03);
    EXPECT_NEAR(window.Button2->y() / 64.0, ratio, 0.03);
    EXPECT_NEAR(window.Panel2->width() / 257.0, ratio, 0.01);
    // The smaller the designed size, the more one pixel of rounding counts, so the tolerance is
    // wider here: 0.06 of 17 is about one pixel, while 0.01 of Panel2's 257 is about two and a
    // half.
    EXPECT_NEAR(window.Panel1->height() / 17.0, ratio, 0.06);
    // Exact on purpose: however the heights were rounded, no gap may remain below the status
    // strip.
    EXPECT_EQ(window.Panel1->y() + window.Panel1->height(), window.height());

    // On the screen, pixels grow with the device pixel ratio on top, the text included.
    const QPixmap whole = window.grab();
    // A grabbed pixmap is measured in device pixels, the window in logical ones. With a ratio of
    // 1.25, 545 by 126 becomes 681 by 158.
    EXPECT_EQ(whole.size(), QSize(std::lround(window.width() * pixelRatio),
                                  std::lround(window.height() * pixelRatio)));
    const QImage text = window.Label1->grab().toImage();
    // The two start values are the wrong way round, so that the first dark pixel replaces both. If
    // no ink is found at all, the width below comes out negative and the check fails.
    int inkLeft = text.width();
    int inkRight = -1;
    for (int y = 0; y < text.height(); ++y) {
        for (int x = 0; x < text.width(); ++x) {
            // The text is dark on a light ground, so pixels from 160 up count as background, faint
            // edges of the letters included.
            if (QColor(text.pixel(x, y)).lightness() >= 160)
                continue;
            inkLeft = std::min(inkLeft, x);
            inkRight = std::max(inkRight, x);
        }
    }
    QFont designed = window.font();
    designed.setPixelSize(11);
    // The tight rectangle measures the ink alone, without the space around the letters, as the
    // pixel scan above does. It is taken at the designed 11 pixels and then multiplied by both
    // factors, since the scanned image is in device pixels.
    const int designedInk =
        QFontMetrics(designed).tightBoundingRect(QStringLiteral("Device:")).width();
    EXPECT_NEAR(inkRight - inkLeft + 1, designedInk * growth * pixelRatio,
                0.15 * designedInk * growth * pixelRatio);
}

} // namespace

namespace {

TEST(Resources, MainIconIsOneThirtyTwoPixelPicture) {
    const QImage icon(QStringLiteral(":/routerkeeper/MAINICON.png"));
    // The picture is compiled into the program as a Qt resource. The image is null if the resource
    // is not linked in or cannot be decoded.
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(32, 32));
}

} // namespace

namespace {

// Closing the main window ends the message loop; a failing close handler does not keep the
// program open.
struct EndCase {
    const char* name;
    bool closeHandlerFails;
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class ClosingEndsTheLoop : public WindowTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ClosingEndsTheLoop, LoopReturnsZeroAndTheWindowStillExists) {
    if (GetParam().closeHandlerFails)
        QObject::connect(window.get(), &TForm::OnClose, window.get(),
                         [] { throw std::runtime_error("close failed"); });
    const QPointer<TfrmKeeperMain> alive(window.get());
    // The close has to happen while exec() is running, so it is put off by a timer. Both timers
    // have the window as their context and vanish with it, so the 10-second one cannot fire into a
    // later test.
    QTimer::singleShot(50, window.get(), [this] { window->close(); });
    // Should the loop not end, this ends it with a code the test rejects.
    QTimer::singleShot(10000, window.get(), [] { QCoreApplication::exit(99); });
    // Closing the last visible window makes Qt quit the loop with code 0. The window object
    // outlives the loop because the fixture owns it.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(alive.isNull());
    EXPECT_EQ(LogLines().size(), GetParam().closeHandlerFails ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Handlers, ClosingEndsTheLoop,
                         ::testing::Values(EndCase{"CloseHandlerSucceeds", false},
                                           EndCase{"CloseHandlerFails", true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Which columns of an image carry the white caption.
std::vector<bool> CaptionColumns(const QImage& image, int from, int to, int top, int bottom) {
    // Index 0 of the result is the column "from". A column counts as caption when at least one
    // pixel between top and bottom, bottom excluded, is nearly white.
    std::vector<bool> columns;
    for (int x = from; x < to; ++x) {
        bool ink = false;
        for (int y = top; y < bottom && !ink; ++y)
            ink = QColor(image.pixel(x, y)).lightness() > 200;
        columns.push_back(ink);
    }
    return columns;
}

TEST_F(WindowTest, ACaptionWiderThanThePanelIsCutAtBothEndsAndStaysCentred) {
    // Much narrower than the caption: the 120 pixels less a 2-pixel frame on either side leave 116
    // for the text.
    window->resize(120, 126);
    TApplication::ProcessMessages();
    const QString caption = QStringLiteral("192.168.0.9 = 192.168.0.9 Echo 1ms");
    window->SetStatus(clGreen, caption);
    const QImage panel = window->Panel1->grab().toImage();
    const int frame = window->Panel1->frameWidth();
    const int inner = panel.width() - 2 * frame;

    // The whole caption drawn on its own, wide enough to hold it.
    const QFontMetrics metrics(window->Panel1->font());
    const int textWidth = metrics.horizontalAdvance(caption);
    // The margin of 20 keeps the centred position more than 10 pixels from the left-aligned one.
    // Without that distance the two comparisons at the end could hardly be told apart.
    ASSERT_GT(textWidth, inner + 20) << "the caption is not wider than the panel";
    QImage whole(textWidth, panel.height(), QImage::Format_RGB32);
    whole.fill(clGreen);
    {
        // The painter lives in a block of its own so that it has finished with the image before
        // the pixels are read.
        QPainter painter(&whole);
        painter.setFont(window->Panel1->font());
        painter.setPen(clWhite);
        // Font, height and the frame's margin above and below are those of the panel, so the
        // letters fall on the same rows in both images and can be compared column by column.
        painter.drawText(QRect(0, frame, textWidth, panel.height() - 2 * frame), Qt::AlignCenter,
                         caption);
    }
    const auto seen = CaptionColumns(panel, frame, frame + inner, frame, panel.height() - frame);
    // Lays a strip as wide as the panel's inside over the full caption, starting at the offset,
    // and returns the share of columns that agree. The strip must end within the image: with a
    // text 200 wide and 116 visible, the centred offset is 42 and the strip covers columns 42 to
    // 157.
    const auto compareFrom = [&](int offset) {
        const auto expected =
            CaptionColumns(whole, offset, offset + inner, frame, panel.height() - frame);
        int same = 0;
        for (std::size_t i = 0; i < seen.size(); ++i)
            same += seen[i] == expected[i] ? 1 : 0;
        return double(same) / double(seen.size());
    };
    // The middle of the text is what shows; its start and its end are cut off.
    EXPECT_GT(compareFrom((textWidth - inner) / 2), 0.9);
    // Text that began at the left edge would agree best at offset 0, so the centred position has
    // to be the better match of the two.
    EXPECT_LT(compareFrom(0), compareFrom((textWidth - inner) / 2));
    EXPECT_EQ(window->Panel1->height(), 17) << "the caption wrapped";
}

} // namespace
