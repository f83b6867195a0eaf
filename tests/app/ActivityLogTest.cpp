// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "CapturedStandardError.h"
#include "WindowFixture.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImage>
#include <QRegularExpression>
#include <QScrollBar>
#include <QToolTip>

#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using ActivityLog = WindowTest;

// The entry is stamped somewhere between the two clock readings, so the line may carry either
// stamp when the second changes in between. The text brings its own " - ", and nothing else may
// stand between stamp and text.
TEST_F(ActivityLog, LineIsTheTimeStampDirectlyFollowedByTheText) {
    const QDateTime before = QDateTime::currentDateTime();
    window->AddLogEntry(QStringLiteral(" - Router turned Off"));
    const QDateTime after = QDateTime::currentDateTime();
    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 1);
    const QString text = QStringLiteral(" - Router turned Off");
    const QStringList possible{FormatTimeStamp(before, IsoSettings()) + text,
                               FormatTimeStamp(after, IsoSettings()) + text};
    EXPECT_TRUE(possible.contains(lines[0])) << lines[0].toStdString();
}

TEST_F(ActivityLog, LinesStayInTheOrderWrittenAndTheNewestIsSelected) {
    // The texts are out of alphabetical order on purpose: a list that sorted them would show a, b,
    // c and fail at the first row.
    const QStringList texts{QStringLiteral(" - c"), QStringLiteral(" - a"), QStringLiteral(" - b")};
    for (const QString& text : texts) {
        window->AddLogEntry(text);
        // Checked after each line, since a check after the loop would miss a selection that lagged
        // behind in between.
        EXPECT_EQ(window->ListBox1->currentRow(), window->ListBox1->count() - 1);
    }
    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(lines[i].endsWith(texts[i]));
    EXPECT_FALSE(window->ListBox1->isSortingEnabled());
    EXPECT_EQ(window->ListBox1->selectionMode(), QAbstractItemView::SingleSelection);
}

TEST_F(ActivityLog, NewestLineIsSelectedAndInViewAfterTheUserSelectedAnOlderOne) {
    // The check on the view at the end means something when the rows do not all fit: 40 rows of 13
    // pixels take 520.
    for (int i = 0; i < 40; ++i)
        window->AddLogEntry(QStringLiteral(" - line %1").arg(i));
    TApplication::ProcessMessages();
    // The user picks the first line and scrolls up to it.
    QListWidget* list = window->ListBox1;
    // The click below goes to viewport coordinates, so the first row has to be scrolled into view
    // before its rectangle is taken.
    list->scrollToTop();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(0)).center());
    // Without this a click that missed would go unnoticed: the last row would still be current and
    // the checks below would prove little.
    ASSERT_EQ(list->currentRow(), 0);

    window->AddLogEntry(QStringLiteral(" - newest"));
    TApplication::ProcessMessages();
    QListWidgetItem* newest = list->item(list->count() - 1);
    // Qt keeps the current item and the selection apart, so both are checked. The size is asserted
    // first because front() needs a list that is not empty.
    EXPECT_EQ(list->currentItem(), newest);
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectedItems().front(), newest);
    // The whole rectangle must lie inside the viewport; a row that shows in part fails.
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(newest)))
        << "the newest line is not in view";
}

TEST_F(ActivityLog, EveryLineIsThirteenPixelsHigh) {
    window->AddLogEntry(QStringLiteral(" - one"));
    window->AddLogEntry(QStringLiteral(" - two"));
    TApplication::ProcessMessages();
    EXPECT_EQ(window->ListBox1->visualItemRect(window->ListBox1->item(0)).height(), 13);
    // Comparing the tops of neighbouring rows also rules out spacing between them, which the
    // height alone would not show.
    EXPECT_EQ(window->ListBox1->visualItemRect(window->ListBox1->item(1)).top(),
              window->ListBox1->visualItemRect(window->ListBox1->item(0)).top() + 13);
}

TEST_F(ActivityLog, ALongLineIsCutAtTheRightInsteadOfScrollingSideways) {
    // A run of 400 letters offers no blank at which it could be wrapped.
    window->AddLogEntry(QStringLiteral(" - ") + QString(400, u'x'));
    TApplication::ProcessMessages();
    EXPECT_EQ(window->ListBox1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // The policy merely hides the bar, and a view without one can still be scrolled by code. The
    // value at its minimum shows that the start of the line is what stays in view.
    EXPECT_EQ(window->ListBox1->horizontalScrollBar()->value(),
              window->ListBox1->horizontalScrollBar()->minimum());
    // With ElideNone the text simply ends at the edge, with no dots in place of its last letters.
    EXPECT_EQ(window->ListBox1->textElideMode(), Qt::ElideNone);
    EXPECT_FALSE(window->ListBox1->wordWrap());
}

TEST_F(ActivityLog, AnEmptyExceptionMessageKeepsTheTrailingBlank) {
    // An empty what() leaves the entry ending in the blank after the colon, so anything that
    // trimmed the line would fail here.
    window->ApplicationEvents1Exception(nullptr, std::runtime_error(""));
    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" - General Exception: ")))
        << lines[0].toStdString();
}

TEST_F(ActivityLog, AMessageWithALineBreakStaysOneLine) {
    Application->HandleException(window.get(),
                                 std::runtime_error("Socket Error # 10065\r\nNo route to host"));
    const QStringList lines = LogLines();
    // One item, with the break still inside its text: the message is neither split into two rows
    // nor rewritten when it is stored.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(
        QStringLiteral(" - General Exception: Socket Error # 10065\r\nNo route to host")));
}

// The rightmost column of the row in which a pixel differs from the row's own background at its
// far right, where no text reaches.
int RightmostInk(const QImage& row) {
    // The sample is one pixel at half height in the last column. Callers must pass a row wide
    // enough for that column to stay free of text, or ink and background change places.
    const QRgb background = row.pixel(row.width() - 1, row.height() / 2);
    // The scan runs from the right, so the first column with a differing pixel is the answer and
    // the rest need not be looked at.
    for (int x = row.width() - 1; x >= 0; --x)
        for (int y = 0; y < row.height(); ++y)
            if (row.pixel(x, y) != background)
                return x;
    // A row of one colour throughout has no ink.
    return -1;
}

TEST_F(ActivityLog, AMessageWithALineBreakIsPaintedWholeOnItsOneRow) {
    // Widened to make room for the whole one-line text: the measurements below need its end on the
    // row and blank background to the right of it.
    window->resize(1100, window->height());
    const QString message = QStringLiteral("Socket Error # 11001\r\nHost not found.");
    Application->HandleException(window.get(), std::runtime_error(message.toStdString()));
    const QString entry = LogLines().at(0);
    // The time stamp, cut from the entry itself. The comparison row further down reuses it, so the
    // two rows agree even if the clock has moved on.
    const QString prefix = entry.left(entry.indexOf(QStringLiteral(" - General")));
    TListBox* list = window->ListBox1;
    list->viewport()->repaint();

    // The ink reaches as far as the one-line text, well past the first part.
    const QRect rowRect = list->visualItemRect(list->item(0));
    const QImage row = list->viewport()->grab(rowRect).toImage();
    const QFontMetrics metrics(list->font());
    const int firstPart = metrics.horizontalAdvance(
        prefix + QStringLiteral(" - General Exception: Socket Error # 11001"));
    const int whole = metrics.horizontalAdvance(OneLineText(entry));
    // The ink has to pass the middle of the second part. With a first part of 300 pixels and a
    // whole of 400, it must reach beyond column 350, so a row that stops at the break fails.
    EXPECT_GT(RightmostInk(row), firstPart + (whole - firstPart) / 2)
        << "the part after the break is not on the row";
    // The bound from above, with 8 pixels of leeway, catches a break drawn much wider than one
    // blank.
    EXPECT_LE(RightmostInk(row), whole + 8);

    // The entry and its accessible name keep the message as it is.
    QListWidgetItem* item = list->item(0);
    EXPECT_TRUE(item->text().endsWith(message));
    EXPECT_EQ(item->data(Qt::AccessibleTextRole).toString(), item->text());

    // What the row drew, pixel for pixel: the entry on one line with a blank for the break, just
    // as a row holding that one line draws it. Neither row is selected or current, so the two
    // differ in their text alone.
    list->AddAndSelect(
        prefix + QStringLiteral(" - General Exception: Socket Error # 11001 Host not found."));
    list->clearSelection();
    // Clearing the selection leaves the current item in place, and a current row may be drawn
    // differently, so that is cleared as well.
    list->setCurrentRow(-1);
    list->viewport()->repaint();
    const QImage drawn = list->viewport()->grab(list->visualItemRect(list->item(0))).toImage();
    const QImage oneLine = list->viewport()->grab(list->visualItemRect(list->item(1))).toImage();
    // Images of different sizes also compare as unequal; asserting the size first keeps that case
    // apart from a difference in the drawing.
    ASSERT_EQ(drawn.size(), oneLine.size());
    EXPECT_TRUE(drawn == oneLine) << "the row does not show its entry as one line";
}

// The row shows its whole entry, so hovering it shows no hint; what a screen reader reads is the
// entry itself. A row given a tooltip by hand shows that the hover does reach the rows.
TEST_F(ActivityLog, RowsShowNoTooltipAndNameTheirEntryToAssistiveTechnologies) {
    window->AddLogEntry(QStringLiteral(" - Router turned Off"));
    window->AddLogEntry(QStringLiteral(" - Router turned On"));
    TListBox* list = window->ListBox1;
    const auto hover = [list](int row) {
        const QPoint centre = list->visualItemRect(list->item(row)).center();
        QHelpEvent help(QEvent::ToolTip, centre, list->viewport()->mapToGlobal(centre));
        // sendEvent returns after the event has been handled, so whether a hint came up can be
        // read right away. It is then hidden so that it does not count for the next row.
        QCoreApplication::sendEvent(list->viewport(), &help);
        const bool shown = QToolTip::isVisible();
        QToolTip::hideText();
        return shown;
    };
    for (int row = 0; row < list->count(); ++row) {
        const QListWidgetItem* item = list->item(row);
        // The role must hold no value at all; an empty string set as a tooltip would still be
        // valid and fail.
        EXPECT_FALSE(item->data(Qt::ToolTipRole).isValid()) << row;
        EXPECT_EQ(item->data(Qt::AccessibleTextRole).toString(), item->text()) << row;
        EXPECT_FALSE(hover(row)) << row;
    }
    list->item(1)->setToolTip(QStringLiteral("given by hand"));
    EXPECT_TRUE(hover(1));
}

TEST(OneLineText, DrawsEveryKindOfLineBreakAsOneBlank) {
    // A carriage return with its line feed counts as one break, and either of them alone counts
    // too: three breaks, three blanks.
    EXPECT_EQ(OneLineText(QStringLiteral("a\r\nb\nc\rd")), QStringLiteral("a b c d"));
    // Breaks in a row are not merged: two pairs give two blanks.
    EXPECT_EQ(OneLineText(QStringLiteral("a\r\n\r\nb")), QStringLiteral("a  b"));
    // The remaining kinds: line separator, paragraph separator, U+0085, vertical tab and form
    // feed. In the literal, \v is followed by the letter e and \f by the letter f, which makes
    // five breaks between six letters.
    EXPECT_EQ(OneLineText(QStringLiteral("a") + QChar::LineSeparator + QStringLiteral("b") +
                          QChar::ParagraphSeparator + QStringLiteral("c\u0085d\ve\ff")),
              QStringLiteral("a b c d e f"));
    EXPECT_EQ(OneLineText(QStringLiteral("no break")), QStringLiteral("no break"));
}

TEST_F(ActivityLog, EveryLineGoesToStandardErrorAsTheRowShowsIt) {
    QByteArray written;
    {
        CapturedStandardError captured;
        window->AddLogEntry(QStringLiteral(" - Router turned Off"));
        Application->HandleException(window.get(),
                                     std::runtime_error("Socket Error # 11001\r\nHost not found."));
        window->AddLogEntry(QStringLiteral(" - two\nbreaks\rhere"));
        // Letters outside ASCII show that the copy is written as UTF-8, which is how it is decoded
        // below.
        window->AddLogEntry(QStringLiteral(" - Grüße"));
        written = captured.Take();
    }
    // The last newline is cut off before splitting, as it would otherwise add an empty line at the
    // end; this makes sure that the byte cut off is one.
    ASSERT_TRUE(written.endsWith('\n'));
    const QStringList mirrored = QString::fromUtf8(written.chopped(1)).split(u'\n');
    const QStringList lines = LogLines();
    // Four entries must give four lines. Were the line feeds in the second and third copied as
    // they are, there would be six. The loop below also relies on equal sizes for its index.
    ASSERT_EQ(mirrored.size(), lines.size()) << written.toStdString();
    for (qsizetype i = 0; i < lines.size(); ++i)
        EXPECT_EQ(mirrored[i].toStdString(), OneLineText(lines[i]).toStdString());
    EXPECT_TRUE(mirrored[1].endsWith(QStringLiteral("Socket Error # 11001 Host not found.")));
}

// What the pipe holds now, without waiting for more.
QByteArray ReadWhatIsThere(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    QByteArray all;
    char buffer[4096];
    ssize_t got = 0;
    // On a descriptor that does not block, read gives -1 once the pipe is empty, which ends the
    // loop just as the 0 at end of file does. The flag stays set after the function returns.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, got);
    return all;
}

// A reader that stops reading standard error (a stalled journal, a pager left open) must not
// stop the window: its timers and handlers run on while lines find no room, and once the reader
// reads again, one line says how many were left out.
TEST_F(ActivityLog, AStandardErrorNobodyReadsHoldsNothingUpAndTheCountFollowsWhenItIsRead) {
    CapturedStandardError captured;
    // The pipe is made small so that it fills early. The call gives the size actually set, or -1
    // when it fails.
    ASSERT_GT(::fcntl(captured.WriteEnd(), F_SETPIPE_SZ, 4096), 0);

    // A write that waited for the reader would stop this thread for good: after a bounded wall
    // time a rescuer reads the pipe, so the test ends, and says that it had to.
    std::atomic<bool> finished{false};
    // Both flags are shared between this thread and the rescuer, hence atomic.
    std::atomic<bool> rescued{false};
    std::thread rescuer([&] {
        // A steady clock, so that setting the system's time neither shortens nor stretches the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!finished) {
            if (std::chrono::steady_clock::now() >= deadline) {
                rescued = true;
                char buffer[4096];
                while (::read(captured.ReadEnd(), buffer, sizeof buffer) > 0) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // Lines written from a timer's handler, as the window's own handlers write them.
    constexpr int lineCount = 200;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] {
        // Each line has at least 70 characters besides its stamp, so 200 of them come to 14000
        // bytes or more, well over the 4096 asked for.
        window->AddLogEntry(QStringLiteral(" - line %1 ").arg(ticks) + QString(60, u'x'));
        // Stopping inside the handler keeps the number exact: the lines run from 0 to 199, and no
        // further tick can add one before the loop below looks at the count.
        if (++ticks == lineCount)
            timer.stop();
    });
    timer.start();
    QElapsedTimer wall;
    wall.start();
    // This limit covers a timer that ticks too slowly. It cannot end a write that blocks, because
    // the loop then gets no turn to look at the clock; that is what the rescuer is for.
    while (ticks < lineCount && wall.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The rescuer's loop runs until it sees this flag, so it is set before the join.
    finished = true;
    rescuer.join();
    ASSERT_FALSE(rescued) << "a write to standard error waited for its reader";
    ASSERT_EQ(ticks, lineCount);
    const QStringList rows = LogLines();
    // The list keeps each line, including those that found no room on standard error, and so
    // serves as the reference below.
    ASSERT_EQ(rows.size(), lineCount);

    // The reader reads again: the window writes the count as soon as there is room.
    QByteArray written = ReadWhatIsThere(captured.ReadEnd());
    // The marker includes the newline, so the wait below does not end on a count line that has
    // been read in part.
    const QByteArray countMarker("left out here while standard error was full\n");
    wall.restart();
    while (!written.contains(countMarker) && wall.elapsed() < 5000) {
        // The window needs its events handled to notice that there is room again, so handling and
        // reading take turns.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        written += ReadWhatIsThere(captured.ReadEnd());
    }
    // Written after the count has been waited for, so it is expected behind it as the last line.
    window->AddLogEntry(QStringLiteral(" - after"));
    written += captured.Take();

    ASSERT_TRUE(written.endsWith('\n')) << written.toStdString();
    const QList<QByteArray> mirrored = written.chopped(1).split('\n');
    ASSERT_GE(mirrored.size(), 3) << written.toStdString();
    // The first lines whole and in order, then the count, then the line written after it.
    const qsizetype copied = mirrored.size() - 2;
    // Two lines are not copies: the count and the one after it. Of 52 lines, 50 are copies, the
    // count has index 50 and the last line index 51. Without this check, a pipe that held
    // everything would test nothing.
    ASSERT_LT(copied, lineCount) << "the pipe never filled";
    for (qsizetype i = 0; i < copied; ++i)
        ASSERT_EQ(mirrored[i].toStdString(), rows[i].toStdString());
    const QByteArray& countLine = mirrored[copied];
    ASSERT_TRUE(countLine.startsWith("routerkeeper: ")) << countLine.toStdString();
    // The prefix "routerkeeper: " is 14 characters long, and the number runs from there to the
    // next blank. With 50 lines copied it must be 150. A text that is no number gives 0, and the
    // sum then falls short of 200.
    const int leftOut = countLine.mid(14, countLine.indexOf(' ', 14) - 14).toInt();
    EXPECT_EQ(copied + leftOut, lineCount) << countLine.toStdString();
    EXPECT_TRUE(mirrored.last().endsWith(" - after")) << mirrored.last().toStdString();
}

TEST_F(ActivityLog, ExceptionHandlerTouchesNothingButTheLog) {
    // Switched on beforehand so that a handler that stopped the timer would be noticed; pingtimer
    // is checked the other way round, for not having been started.
    window->Timer1->SetEnabled(true);
    const QString captionBefore = window->Panel1->Caption();
    window->ApplicationEvents1Exception(window->Button1, std::runtime_error("boom"));
    EXPECT_EQ(LogLines().size(), 1);
    EXPECT_EQ(window->Panel1->Caption(), captionBefore);
    EXPECT_EQ(window->Panel1->Color(), clRed);
    EXPECT_TRUE(window->Timer1->Enabled());
    EXPECT_FALSE(window->pingtimer->Enabled());
    EXPECT_FALSE(window->CheckBox1->isChecked());
    EXPECT_FALSE(window->AwaitingRecovery);
    window->Timer1->SetEnabled(false);
}

TEST(ActivityLogSettings, StampsAreFormedWithThePlatformsSettingsFromTheFirstLine) {
    TRegionalSettings given = IsoSettings();
    // An unusual separator, so that a stamp formed with other settings is not mistaken for one
    // formed with these.
    given.DateSeparator = QStringLiteral("~");
    // The test builds its own window because the settings have to be in the platform before the
    // constructor takes it: the very first line must already use them.
    TPlatform platform = MakeRealPlatform();
    platform.RegionalSettings = [given] {
        return given;
    };
    routerkeeper::scripted::ScriptedSwitch::reset();
    TfrmKeeperMain window(nullptr, std::vector<std::string>{}, std::move(platform));
    window.AddLogEntry(QStringLiteral(" - first"));
    ASSERT_EQ(window.ListBox1->count(), 1);
    const QString line = window.ListBox1->item(0)->text();
    // The time is optional in the pattern, so a stamp made of the date alone matches too.
    const QRegularExpression tilde(
        QStringLiteral("^\\d{4}~\\d\\d~\\d\\d( \\d\\d:\\d\\d:\\d\\d)? - first$"));
    EXPECT_TRUE(tilde.match(line).hasMatch()) << line.toStdString();
}

TEST_F(ActivityLog, TheSettingsAreReadAgainAtEveryAnnouncement) {
    regionalSettings.DateSeparator = QStringLiteral("#");
    QEvent announcement(QEvent::LocaleChange);
    // Changing the settings is followed by the announcement, which sendEvent delivers before it
    // returns, so the next line is already formed with the new separator.
    QCoreApplication::sendEvent(Application, &announcement);
    window->AddLogEntry(QStringLiteral(" - changed"));
    // The second change goes back to the start, which a window that reacted to the first
    // announcement alone would miss.
    regionalSettings = IsoSettings();
    QCoreApplication::sendEvent(Application, &announcement);
    window->AddLogEntry(QStringLiteral(" - back"));

    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 2);
    // The patterns stop after the date, as the separator is what differs between the two lines.
    const QRegularExpression hashes(QStringLiteral("^\\d{4}#\\d\\d#\\d\\d"));
    const QRegularExpression hyphens(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d"));
    EXPECT_TRUE(hashes.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(hyphens.match(lines[1]).hasMatch()) << lines[1].toStdString();
}

TEST_F(ActivityLog, ANewFormOfTheTimeStampAppliesFromTheNextLineAfterALocaleChange) {
    window->AddLogEntry(QStringLiteral(" - before"));
    const QString first = LogLines().at(0);

    // The slash in the format stands for the date separator, not for itself: with a dot as
    // separator, the last day of a year is written 31.12 and then the year.
    regionalSettings.ShortDateFormat = QStringLiteral("dd/mm/yyyy");
    regionalSettings.DateSeparator = QStringLiteral(".");
    QEvent announcement(QEvent::LocaleChange);
    QCoreApplication::sendEvent(Application, &announcement);

    window->AddLogEntry(QStringLiteral(" - after"));
    const QStringList lines = LogLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], first) << "an earlier line was rewritten";
    // That the earlier line is unchanged does not tell which form it had; this shows it was
    // written in the old one.
    const QRegularExpression iso(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d( \\d\\d:\\d\\d:\\d\\d)? - before$"));
    const QRegularExpression dots(
        QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4}( \\d\\d:\\d\\d:\\d\\d)? - after$"));
    EXPECT_TRUE(iso.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(dots.match(lines[1]).hasMatch()) << lines[1].toStdString();
}

} // namespace
