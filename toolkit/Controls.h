// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QString>
#include <QWidget>

class QCloseEvent;
class QFocusEvent;
class QPaintEvent;

// What happens to a form after its close handler: as the platform set it, or not closed at all.
enum class TCloseAction { caNone, caHide, caFree, caMinimize };

// A top-level window with a creation and a close event. Both handlers run inside the
// application-wide exception catch; closing goes on even when the close handler fails, so a
// failing handler can never keep the user from closing the program.
class TForm : public QWidget {
    Q_OBJECT
public:
    explicit TForm(QWidget* parent = nullptr);

    // Runs the creation handlers; a derived window calls it once all its components exist.
    void DoCreate();

signals:
    void OnCreate(QObject* sender);
    void OnClose(QObject* sender, TCloseAction& action);

protected:
    void closeEvent(QCloseEvent* event) override;
};

// A panel: a rectangle with an optional caption, centred on one line and cut off at both ends
// when it does not fit. Its accessible name follows the caption.
class TPanel : public QFrame {
    Q_OBJECT
public:
    explicit TPanel(QWidget* parent = nullptr);

    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    QColor Color() const;
    void SetColor(const QColor& color);
    // The look of a raised outer and a lowered inner bevel, one pixel each.
    void SetRaisedBevels();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString caption_;
};

// A single-line edit box whose whole text is selected whenever it gets the focus, by the
// keyboard or by the mouse.
class TEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override;
};

// An entry as one row shows it: every line break (CR LF, a lone CR or LF, and the other
// Unicode line and paragraph separators) drawn as a single blank, so a message that holds a
// break stays whole on its one row. The entry itself keeps its breaks.
QString OneLineText(const QString& text);

// A list box of one-line entries of a fixed height, never sorted, one selectable at a time,
// cut off at the right edge instead of scrolling sideways. An entry that holds line breaks is
// painted on its one row with each break as a blank; its accessible name carries the entry as it
// is. Rows have no tooltip: each shows its whole entry already.
class TListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TListBox(QWidget* parent = nullptr);

    int ItemHeight() const { return itemHeight_; }
    void SetItemHeight(int height);

    // Appends a line and makes it the selected, visible one.
    void AddAndSelect(const QString& line);

private:
    int itemHeight_ = 13;
};

// A label whose size follows its text, on one line; whatever its parent cannot show is cut off.
class TLabel : public QLabel {
    Q_OBJECT
public:
    explicit TLabel(const QString& text, QWidget* parent = nullptr);

    // Hides QLabel::setText so that every change of the text, by any caller holding a TLabel,
    // resizes the label to fit it.
    void setText(const QString& text);

    // Sized to its text as an auto-sized label is: the text's advance by the font's height.
    // (QLabel's own hint rounds ascent and descent together, which for some faces gives a pixel
    // more than the font's height.)
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};
