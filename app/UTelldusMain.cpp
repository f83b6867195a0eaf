#include "UTelldusMain.h"

#include "IdIcmpClient.h"
#include "RegionalSettings.h"
#include "TApplication.h"
#include "TTimer.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFont>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>
#include <cmath>

#include <limits>

TfrmTelldusMain* frmTelldusMain = nullptr;
std::int32_t RouterDeviceId = 0;
bool RouterDeviceFound = false;
bool AwaitingRecovery = false;

namespace {

// The designed geometry, in pixels at 96 pixels per inch with the window font's text height at
// its designed value. Where Qt scales the whole window (a device pixel ratio above 1) these stay
// as they are in logical pixels; where only the reported density grows, TScaling adapts them.
constexpr int clientWidth = 545;
constexpr int clientHeight = 126;
constexpr int statusPanelHeight = 17;
constexpr int statusLabelHeight = 13;
constexpr int settingsWidth = 257;
constexpr int logItemHeight = 13;
constexpr int windowFontPixels = 11;

QFont WindowFont(int pixels) {
    // Where Tahoma is not installed, the closest sans face the system offers stands in, at the
    // same pixel size.
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

// Scaling at load: on a screen whose reported density is not 96 pixels per inch, the window
// font's height grows with the density first, and then every position and size grows by the
// ratio of the font's resulting text height to its designed one. At 96 nothing changes.
class TScaling {
public:
    explicit TScaling(const QWidget& window) {
        const QScreen* screen = window.screen();
        const double density = screen != nullptr ? screen->logicalDotsPerInch() : 96.0;
        fontPixels_ = std::max(1, static_cast<int>(std::lround(windowFontPixels * density / 96.0)));
        const int designedHeight = QFontMetrics(WindowFont(windowFontPixels)).height();
        const int scaledHeight = QFontMetrics(WindowFont(fontPixels_)).height();
        ratio_ = designedHeight > 0 ? double(scaledHeight) / double(designedHeight) : 1.0;
    }

    QFont Font() const { return WindowFont(fontPixels_); }
    int operator()(int designed) const { return static_cast<int>(std::lround(designed * ratio_)); }
    QRect operator()(const QRect& designed) const {
        return QRect((*this)(designed.x()), (*this)(designed.y()), (*this)(designed.width()),
                     (*this)(designed.height()));
    }
    QPoint operator()(const QPoint& designed) const {
        return QPoint((*this)(designed.x()), (*this)(designed.y()));
    }

private:
    int fontPixels_ = windowFontPixels;
    double ratio_ = 1.0;
};

QPushButton* MakeButton(const QString& text, const QRect& place, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setGeometry(place);
    // Enter in the edit box must start nothing: no button is a default one.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

} // namespace

TfrmTelldusMain::TfrmTelldusMain(QWidget* parent)
    : TForm(parent) {
    // Handlers may use the program-wide pointer from the creation handler on.
    frmTelldusMain = this;
    CreateComponents();
    WireEvents();
    DoCreate();
}

TfrmTelldusMain::~TfrmTelldusMain() {
    if (frmTelldusMain == this)
        frmTelldusMain = nullptr;
}

void TfrmTelldusMain::CreateComponents() {
    setWindowTitle(QStringLiteral("routerkeeper"));
    const TScaling scaled(*this);
    setFont(scaled.Font());
    resize(scaled(clientWidth), scaled(clientHeight));
    statusPanelHeight_ = scaled(statusPanelHeight);
    statusLabelHeight_ = scaled(statusLabelHeight);
    settingsWidth_ = scaled(settingsWidth);

    Timer1 = new TTimer(this);
    Timer1->SetInterval(60000);
    probe_ = std::make_unique<TIdIcmpClient>();
    IdIcmpClient1 = probe_.get();
    IdIcmpClient1->SetProtocol(1);
    IdIcmpClient1->SetProtocolIPv6(58);
    IdIcmpClient1->SetIPVersion(TIdIPVersion::Id_IPv4);
    IdIcmpClient1->SetPacketSize(512);
    pingtimer = new TTimer(this);
    pingtimer->SetInterval(5000);

    Label4 = new TLabel(QStringLiteral("Status:"), this);
    Label4->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    Panel1 = new TPanel(this);
    Panel1->SetRaisedBevels();
    Panel1->setFont(scaled.Font());
    QPalette statusColours = Panel1->palette();
    statusColours.setColor(QPalette::WindowText, clWhite);
    Panel1->setPalette(statusColours);
    Panel1->SetColor(clRed);
    Panel1->SetCaption(QStringLiteral("Router not found"));

    Panel2 = new TPanel(this);
    Panel3 = new TPanel(this);
    Panel3->SetCaption(QStringLiteral("Panel3"));

    CheckBox1 = new QCheckBox(QStringLiteral("Keep router alive"), Panel2);
    CheckBox1->setGeometry(scaled(QRect(17, 69, 153, 17)));
    CheckBox1->setTristate(false);
    CheckBox1->setChecked(false);
    CheckBox1->setLayoutDirection(Qt::LeftToRight);

    Label1 = new TLabel(QStringLiteral("Device:"), Panel2);
    Label1->move(scaled(QPoint(8, 16)));
    Label2 = new TLabel(QStringLiteral("(idle)"), Panel2);
    Label2->move(scaled(QPoint(48, 16)));

    Edit1 = new TEdit(QStringLiteral("192.168.0.9"), Panel2);
    Edit1->setGeometry(scaled(QRect(72, 37, 121, 21)));
    Edit1->setMaxLength(std::numeric_limits<int>::max());

    Label3 = new TLabel(QStringLiteral("Router IP:"), Panel2);
    Label3->move(scaled(QPoint(8, 40)));
    Label3->setBuddy(Edit1);

    Button1 = MakeButton(QStringLiteral("Ping"), scaled(QRect(199, 35, 50, 25)), Panel2);

    ListBox1 = new TListBox(Panel3);
    ListBox1->SetItemHeight(scaled(logItemHeight));

    // Created after the check box, so it lies above it where they overlap.
    Button2 = MakeButton(QStringLiteral("Restart router"), scaled(QRect(144, 64, 107, 25)), Panel2);

    // Connected before the creation handler runs, so a failure in it is logged too.
    ApplicationEvents1 = new TApplicationEvents(this);

    setTabOrder(CheckBox1, Edit1);
    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Button2);
    setTabOrder(Button2, ListBox1);

    Dock();
}

void TfrmTelldusMain::WireEvents() {
    connect(this, &TForm::OnCreate, this, &TfrmTelldusMain::FormCreate);
    connect(this, &TForm::OnClose, this, &TfrmTelldusMain::FormClose);
    // Each handler runs inside the application-wide catch right where it is connected; the
    // catch in TApplication::notify() stays as the net for anything else the loop dispatches.
    // Every change of the ticked state counts, the program's own included.
    connect(CheckBox1, &QCheckBox::toggled, this,
            [this] { Dispatch(CheckBox1, [this] { CheckBox1Click(CheckBox1); }); });
    connect(Timer1, &TTimer::Tick, this, &TfrmTelldusMain::Timer1Timer);
    connect(pingtimer, &TTimer::Tick, this, &TfrmTelldusMain::pingtimerTimer);
    IdIcmpClient1->SetOnReply([this](TIdComponent& sender, const TReplyStatus& status) {
        IdIcmpClient1Reply(sender, status);
    });
    connect(Button1, &QPushButton::clicked, this,
            [this] { Dispatch(Button1, [this] { Button1Click(Button1); }); });
    connect(Button2, &QPushButton::clicked, this,
            [this] { Dispatch(Button2, [this] { Button2Click(Button2); }); });
    ApplicationEvents1->OnException = [this](QObject* sender, const std::exception& error) {
        ApplicationEvents1Exception(sender, error);
    };
}

void TfrmTelldusMain::resizeEvent(QResizeEvent* event) {
    TForm::resizeEvent(event);
    Dock();
}

void TfrmTelldusMain::Dock() {
    // Status strip along the bottom, the settings on the left at their own width, and the log
    // taking all the room that is left.
    const int w = width();
    const int h = height();
    Panel1->setGeometry(0, h - statusPanelHeight_, w, statusPanelHeight_);
    Label4->setGeometry(0, h - statusPanelHeight_ - statusLabelHeight_, w, statusLabelHeight_);
    const int upperHeight = std::max(0, h - statusPanelHeight_ - statusLabelHeight_);
    Panel2->setGeometry(0, 0, settingsWidth_, upperHeight);
    Panel3->setGeometry(settingsWidth_, 0, std::max(0, w - settingsWidth_), upperHeight);
    ListBox1->setGeometry(0, 0, Panel3->width(), Panel3->height());
}

void TfrmTelldusMain::FormCreate(QObject* /*Sender*/) {}

void TfrmTelldusMain::FormClose(QObject* /*Sender*/, TCloseAction& /*Action*/) {}

void TfrmTelldusMain::CheckBox1Click(QObject* /*Sender*/) {}

void TfrmTelldusMain::Timer1Timer(QObject* /*Sender*/) {}

void TfrmTelldusMain::IdIcmpClient1Reply(TIdComponent& /*ASender*/,
                                         const TReplyStatus& /*AReplyStatus*/) {}

void TfrmTelldusMain::pingtimerTimer(QObject* /*Sender*/) {}

void TfrmTelldusMain::Button1Click(QObject* /*Sender*/) {}

void TfrmTelldusMain::Button2Click(QObject* /*Sender*/) {}

void TfrmTelldusMain::ApplicationEvents1Exception(QObject* /*Sender*/, const std::exception& E) {
    AddLogEntry(QStringLiteral(" - General Exception: ") + QString::fromUtf8(E.what()));
}

void TfrmTelldusMain::SetStatus(const QColor& colour, const QString& caption) {
    SetStatusColor(colour);
    SetStatusCaption(caption);
}

void TfrmTelldusMain::SetStatusCaption(const QString& caption) {
    Panel1->SetCaption(caption);
}

void TfrmTelldusMain::SetStatusColor(const QColor& colour) {
    Panel1->SetColor(colour);
}

void TfrmTelldusMain::AddLogEntry(const QString& text) {
    const QString stamp = FormatTimeStamp(QDateTime::currentDateTime(), CurrentRegionalSettings());
    ListBox1->AddAndSelect(stamp + text);
}
