// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "Controls.h"

#include "TApplication.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>

TForm::TForm(QWidget* parent)
    : QWidget(parent) {}

void TForm::DoCreate() {
    Dispatch(this, [this] { emit OnCreate(this); });
}

void TForm::closeEvent(QCloseEvent* event) {
    TCloseAction action = TCloseAction::caHide;
    Dispatch(this, [this, &action] { emit OnClose(this, action); });
    if (action == TCloseAction::caNone)
        event->ignore();
    else
        event->accept();
}

TPanel::TPanel(QWidget* parent)
    : QFrame(parent) {
    setFrameStyle(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
}

void TPanel::SetCaption(const QString& caption) {
    if (caption == caption_)
        return;
    caption_ = caption;
    setAccessibleName(caption);
    update();
}

QColor TPanel::Color() const {
    return palette().color(QPalette::Window);
}

void TPanel::SetColor(const QColor& color) {
    if (autoFillBackground() && color == Color())
        return;
    QPalette colours = palette();
    colours.setColor(QPalette::Window, color);
    setPalette(colours);
    // Paint our own colour, not the parent's or the style's background.
    setAutoFillBackground(true);
    update();
}

void TPanel::SetRaisedBevels() {
    // A raised box of line width 1 draws a raised outer and a sunken inner line.
    setFrameStyle(QFrame::Box | QFrame::Raised);
    setLineWidth(1);
    setMidLineWidth(0);
}

void TPanel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (caption_.isEmpty())
        return;
    QPainter painter(this);
    painter.setClipRect(contentsRect());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    // Centred on one line; a text wider than the panel overhangs, and is cut, on both sides.
    const int textWidth = fontMetrics().horizontalAdvance(caption_);
    QRect area = contentsRect();
    const int left = area.left() + (area.width() - textWidth) / 2;
    area = QRect(left, area.top(), textWidth, area.height());
    painter.drawText(area, Qt::AlignCenter | Qt::TextSingleLine, caption_);
}

void TEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // A mouse press that gave us the focus would undo an immediate selection, so select once
    // the press has been handled.
    QTimer::singleShot(0, this, &QLineEdit::selectAll);
}

QString OneLineText(const QString& text) {
    QString line;
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const bool isBreak = c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' ||
                             c == QChar(0x85) || c == QChar::LineSeparator ||
                             c == QChar::ParagraphSeparator;
        if (!isBreak) {
            line += c;
            continue;
        }
        // CR LF is one break, not two.
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        line += u' ';
    }
    return line;
}

// Paints every row at the list's fixed height and on one line.
class TListBoxDelegate : public QStyledItemDelegate {
public:
    explicit TListBoxDelegate(TListBox& owner)
        : QStyledItemDelegate(&owner)
        , owner_(owner) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(owner_.ItemHeight());
        return size;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem row = option;
        initStyleOption(&row, index);
        const QWidget* widget = row.widget;
        QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &row, painter, widget);
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // From the entry itself: the base class has already turned each LF into a line
        // separator, which would make the CR before it a break of its own.
        if (option->features.testFlag(QStyleOptionViewItem::HasDisplay))
            option->text = OneLineText(index.data(Qt::DisplayRole).toString());
    }

private:
    TListBox& owner_;
};

TListBox::TListBox(QWidget* parent)
    : QListWidget(parent) {
    setSortingEnabled(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setUniformItemSizes(true);
    setItemDelegate(new TListBoxDelegate(*this));
}

void TListBox::SetItemHeight(int height) {
    itemHeight_ = height;
    doItemsLayout();
}

void TListBox::AddAndSelect(const QString& line) {
    auto* entry = new QListWidgetItem(line);
    // The row shows the whole entry on one line, so it needs no hint; assistive technologies
    // get the entry as it is.
    entry->setData(Qt::AccessibleTextRole, line);
    addItem(entry);
    setCurrentItem(entry, QItemSelectionModel::ClearAndSelect);
    scrollToItem(entry);
    // Lines are cut at the right edge; never leave the view scrolled sideways.
    horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
}

TLabel::TLabel(const QString& text, QWidget* parent)
    : QLabel(parent) {
    setWordWrap(false);
    setFocusPolicy(Qt::NoFocus);
    setText(text);
}

void TLabel::setText(const QString& text) {
    QLabel::setText(text);
    // Called from the constructor too: this class's own size, not a subclass's.
    resize(TLabel::sizeHint());
}

QSize TLabel::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const QMargins margins = contentsMargins();
    return QSize(metrics.horizontalAdvance(text()) + margins.left() + margins.right() +
                     2 * margin(),
                 metrics.height() + margins.top() + margins.bottom() + 2 * margin());
}

QSize TLabel::minimumSizeHint() const {
    return sizeHint();
}
