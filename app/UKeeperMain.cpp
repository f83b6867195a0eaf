// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#include "UKeeperMain.h"

#include "EscapedText.h"
#include "IdIcmpClient.h"
#include "KeeperTimings.h"
#include "RegionalSettings.h"
#include "RouterRules.h"
#include "TApplication.h"
#include "TTimer.h"
#include "powerswitch.h"

#include <QCheckBox>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <limits>
#include <utility>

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

// A text the switch library returns, copied up to its zero byte; null is the empty text.
std::string LibraryText(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Where Debian's fonts-wine keeps its Tahoma-metric face: outside fontconfig's folders, so it is
// offered to Qt by hand when it is there.
constexpr const char* WineTahomaFile = "/usr/share/wine/fonts/tahoma.ttf";

// The faces tried in place of Tahoma, closest first by the advance widths of the window's own
// texts at the designed 11 pixels, measured against the Tahoma-metric face: Liberation Sans
// (1.3 % apart on average), DejaVu Sans Condensed (2.0 %), FreeSans (2.7 %), DejaVu Sans (12.9 %,
// wide enough that "Device:" runs into "(idle)").
QStringList WindowFontFamilies() {
    static const bool offeredWineTahoma = [] {
        return QFile::exists(QString::fromLatin1(WineTahomaFile)) &&
               QFontDatabase::addApplicationFont(QString::fromLatin1(WineTahomaFile)) >= 0;
    }();
    (void)offeredWineTahoma;
    return {QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"),
            QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("FreeSans"),
            QStringLiteral("DejaVu Sans")};
}

QFont WindowFont(int pixels) {
    QFont font;
    font.setFamilies(WindowFontFamilies());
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

TfrmKeeperMain::TfrmKeeperMain(QWidget* parent, const TSettingSource& settings, TPlatform platform)
    : TForm(parent)
    , platform_(std::move(platform))
    , regionalSettings_(platform_.RegionalSettings()) {
    CreateComponents();
    WireEvents();
    Dispatch(this, [this, &settings] { ApplyRouterSetting(settings); });
    DoCreate();
}

// Read once, before the creation handler, so everything from the first check on uses it, and the
// switch library finds the switch file it names when the creation handler opens it.
void TfrmKeeperMain::ApplyRouterSetting(const TSettingSource& settings) {
    const TRouterSetting setting = settings.Read(settings);
    Edit1->setText(QString::fromStdString(setting.Address));
    // The problems quote the file: its control characters are shown escaped on the row too.
    for (const std::string& problem : setting.Problems)
        AddLogEntry(QString::fromStdString(routerkeeper::text::EscapedText(problem)));
    missedChecks_ = TMissCount(setting.Misses);
    powerCycleCap_ = TPowerCycleCap(setting.MaxPowerCyclesPerHour);
    if (setting.Notify && platform_.SessionBusAddress)
        notifier_ = std::make_unique<TDesktopNotifier>(platform_.SessionBusAddress());
    if (!setting.OnEvent.empty())
        eventProgram_ = new TEventProgram(
            setting.OnEvent, EventProgramLimit, [this](const QString& text) { AddLogEntry(text); },
            this);
    if (!setting.Switches.empty() &&
        ::setenv("ROUTERKEEPER_SWITCHES", setting.Switches.c_str(), 1) != 0)
        throw std::system_error(errno, std::generic_category(), "ROUTERKEEPER_SWITCHES");
}

TfrmKeeperMain::~TfrmKeeperMain() = default;

void TfrmKeeperMain::CreateComponents() {
    setWindowTitle(QStringLiteral("routerkeeper"));
    const TScaling scaled(*this);
    setFont(scaled.Font());
    resize(scaled(clientWidth), scaled(clientHeight));
    statusPanelHeight_ = scaled(statusPanelHeight);
    statusLabelHeight_ = scaled(statusLabelHeight);
    settingsWidth_ = scaled(settingsWidth);

    Timer1 = new TTimer(this);
    Timer1->SetInterval(CheckIntervalMs);
    probe_ = std::make_unique<TIdIcmpClient>(platform_.Stack, platform_.Clock);
    IdIcmpClient1 = probe_.get();
    IdIcmpClient1->SetProtocol(1);
    IdIcmpClient1->SetProtocolIPv6(58);
    IdIcmpClient1->SetIPVersion(TIdIPVersion::Id_IPv4);
    IdIcmpClient1->SetPacketSize(512);
    IdIcmpClient1->SetReceiveTimeout(PingBudgetMs);
    pingtimer = new TTimer(this);
    pingtimer->SetInterval(DesignedWatchdogIntervalMs);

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

    Edit1 = new TEdit(QString::fromLatin1(DesignedRouterAddress), Panel2);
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

void TfrmKeeperMain::WireEvents() {
    connect(this, &TForm::OnCreate, this, &TfrmKeeperMain::FormCreate);
    connect(this, &TForm::OnClose, this, &TfrmKeeperMain::FormClose);
    // Each handler runs inside the application-wide catch right where it is connected;
    // TApplication::notify() runs anything else the loop dispatches through the same catch.
    // Every change of the ticked state counts, the program's own included.
    connect(CheckBox1, &QCheckBox::toggled, this,
            [this] { Dispatch(CheckBox1, [this] { CheckBox1Click(CheckBox1); }); });
    connect(Timer1, &TTimer::Tick, this, &TfrmKeeperMain::Timer1Timer);
    connect(pingtimer, &TTimer::Tick, this, &TfrmKeeperMain::pingtimerTimer);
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

void TfrmKeeperMain::changeEvent(QEvent* event) {
    // The application passes the platform's announcement of new regional settings on to every
    // top-level window this way; lines already written keep their stamps.
    if (event->type() == QEvent::LocaleChange)
        regionalSettings_ = platform_.RegionalSettings();
    TForm::changeEvent(event);
}

void TfrmKeeperMain::Sleep(unsigned ms) {
    platform_.Sleep(ms);
}

void TfrmKeeperMain::resizeEvent(QResizeEvent* event) {
    TForm::resizeEvent(event);
    Dock();
}

void TfrmKeeperMain::Dock() {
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

// Finds the router's switch among the library's devices. Nothing here catches: a failure ends
// the handler where it happens and is logged by the application-wide handler.
void TfrmKeeperMain::FormCreate(QObject* /*Sender*/) {
    tdInit();
    AwaitingRecovery = false;
    const int count = tdGetNumberOfDevices();
    RouterDeviceFound = false;
    for (int index = 0; index < count; ++index) {
        const int id = tdGetDeviceId(index);
        if (id < 0)
            continue;
        // The library's texts are copied at once and never handed back.
        const std::string name = LibraryText(tdGetName(id));
        if (RouterNameKey(name) != RouterDeviceName)
            continue;
        RouterDeviceId = id;
        RouterDeviceFound = true;
        const int lastCommand = tdLastSentCommand(id, LastCommandMethodMask);
        const std::string model = LibraryText(tdGetModel(id));
        Label2->setText(DeviceDescription(name, lastCommand, model, id));
        break;
    }
    if (RouterDeviceFound) {
        // A change of the box made here runs its click handler, which starts the checks.
        CheckBox1->setChecked(true);
    } else {
        SetStatus(clRed, QStringLiteral("Router switch not found!"));
    }
}

void TfrmKeeperMain::FormClose(QObject* /*Sender*/, TCloseAction& /*Action*/) {
    tdClose();
}

void TfrmKeeperMain::CheckBox1Click(QObject* /*Sender*/) {
    Timer1->SetEnabled(CheckBox1->isChecked());
}

// One periodic check. The watchdog is armed before the ping, so a ping that fails or times out
// leads to the power-cycle 10 s after the check began.
void TfrmKeeperMain::Timer1Timer(QObject* /*Sender*/) {
    Timer1->SetEnabled(false);
    if (Timer1->Interval() == RecoveryCheckIntervalMs)
        Timer1->SetInterval(CheckIntervalMs);
    const std::string address = RouterAddress(Edit1->text());
    if (address.empty())
        return;
    if (AwaitingRecovery)
        AddLogEntry(QStringLiteral(" - Pinging router..."));
    SetStatus(clOrange, QStringLiteral("Pinging router..."));
    pingtimer->SetInterval(WatchdogIntervalMs);
    pingtimer->SetEnabled(true);
    IdIcmpClient1->SetHost(address);
    IdIcmpClient1->Ping("Echo", 0);
}

void TfrmKeeperMain::IdIcmpClient1Reply(TIdComponent& /*ASender*/,
                                        const TReplyStatus& AReplyStatus) {
    if (IsTimeOutReply(AReplyStatus.MessageText)) {
        // The armed watchdog, if any, does the rest.
        AddLogEntry(TimeOutLogText(IdIcmpClient1->Host(), AReplyStatus));
        return;
    }
    pingtimer->SetEnabled(false);
    SetStatus(clGreen, GoodReplyCaption(IdIcmpClient1->Host(), AReplyStatus));
    Timer1->SetEnabled(true);
    missedChecks_.Reset();
    skipReported_ = false;
    if (AwaitingRecovery) {
        AddLogEntry(QStringLiteral(" - Router found RT = ") +
                    QString::number(AReplyStatus.RoundTripMs) + QStringLiteral("ms"));
        AwaitingRecovery = false;
        ReportEvent(TKeeperEvent::Recovered,
                    QStringLiteral("%1 answers again after the power-cycle (%2 ms).")
                        .arg(CurrentRouter())
                        .arg(AReplyStatus.RoundTripMs));
    }
}

// No good reply came within 10 s of a check. With the owner's settings the check may be only one
// of several misses allowed, or the power-cycle may be over the hourly cap: then the watchdog is
// disarmed and the checks go on at their usual pace instead.
void TfrmKeeperMain::pingtimerTimer(QObject* /*Sender*/) {
    if (!missedChecks_.MissIsTheLast()) {
        pingtimer->SetEnabled(false);
        AddLogEntry(QString::fromStdString(MissesLeftText(missedChecks_.Left())));
        Timer1->SetEnabled(true);
        return;
    }
    const std::uint64_t now = platform_.Clock->Microseconds();
    if (!powerCycleCap_.Admit(now)) {
        pingtimer->SetEnabled(false);
        const int recent = powerCycleCap_.Recent(now);
        AddLogEntry(QString::fromStdString(PowerCycleSkippedText(recent)));
        Timer1->SetEnabled(true);
        if (!skipReported_) {
            skipReported_ = true;
            ReportEvent(TKeeperEvent::PowerCycleSkipped,
                        QStringLiteral("%1 does not answer; power-cycle skipped, %2 in the last "
                                       "60 minutes already.")
                            .arg(CurrentRouter())
                            .arg(recent));
        }
        return;
    }
    skipReported_ = false;
    ReportEvent(TKeeperEvent::PowerCycle,
                QStringLiteral("%1 does not answer; power-cycling it.").arg(CurrentRouter()));
    PowerCycleRouter();
}

void TfrmKeeperMain::Button1Click(QObject* /*Sender*/) {
    Timer1->SetEnabled(false);
    if (Timer1->Interval() == RecoveryCheckIntervalMs)
        Timer1->SetInterval(CheckIntervalMs);
    AwaitingRecovery = false;
    const std::string address = RouterAddress(Edit1->text());
    if (address.empty())
        return;
    IdIcmpClient1->SetHost(address);
    IdIcmpClient1->Ping("Echo", 0);
}

// By hand: never held back by the owner's cap and never counted in it.
void TfrmKeeperMain::Button2Click(QObject* /*Sender*/) {
    missedChecks_.Reset();
    ReportEvent(TKeeperEvent::PowerCycle,
                QStringLiteral("%1 is being power-cycled by hand.").arg(CurrentRouter()));
    PowerCycleRouter();
}

void TfrmKeeperMain::ReportEvent(TKeeperEvent event, const QString& message) {
    static const auto summary = [](TKeeperEvent e) {
        switch (e) {
        case TKeeperEvent::PowerCycle:
            return QStringLiteral("Router power-cycled");
        case TKeeperEvent::PowerCycleSkipped:
            return QStringLiteral("Router power-cycle skipped");
        case TKeeperEvent::Recovered:
            return QStringLiteral("Router answers again");
        }
        return QString();
    };
    if (notifier_)
        notifier_->Post(summary(event), message);
    if (eventProgram_ != nullptr)
        eventProgram_->Run(event, CurrentRouter());
}

QString TfrmKeeperMain::CurrentRouter() const {
    return QString::fromStdString(RouterAddress(Edit1->text()));
}

// Off, off, on, on through the switch. The results of the switch calls are not looked at: the
// sequence runs through whatever the library says. The pumps let the window show each stage and
// are the only places where other handlers (a click, a due check, closing) run inside this one;
// nothing guards against that, and the steps after a pump do not look again at what changed.
void TfrmKeeperMain::PowerCycleRouter() {
    pingtimer->SetEnabled(false);
    SetStatus(clRed, QStringLiteral("Router not found, resetting..."));
    AddLogEntry(QStringLiteral(" - Router not found, resetting..."));
    TApplication::ProcessMessages();
    tdTurnOff(RouterDeviceId);
    Sleep(SwitchSettleMs);
    SetStatusCaption(QStringLiteral("Router turned off..."));
    AddLogEntry(QStringLiteral(" - Router turned Off"));
    TApplication::ProcessMessages();
    tdTurnOff(RouterDeviceId);
    Sleep(PowerOffMs);
    tdTurnOn(RouterDeviceId);
    SetStatusCaption(QStringLiteral("Router turned on..."));
    AddLogEntry(QStringLiteral(" - Router turned On"));
    SetStatusColor(clOrange);
    TApplication::ProcessMessages();
    Sleep(SwitchSettleMs);
    tdTurnOn(RouterDeviceId);
    Timer1->SetInterval(RecoveryCheckIntervalMs);
    Timer1->SetEnabled(true);
    AwaitingRecovery = true;
}

void TfrmKeeperMain::ApplicationEvents1Exception(QObject* /*Sender*/, const std::exception& E) {
    AddLogEntry(QStringLiteral(" - General Exception: ") + QString::fromUtf8(E.what()));
}

void TfrmKeeperMain::SetStatus(const QColor& colour, const QString& caption) {
    SetStatusColor(colour);
    SetStatusCaption(caption);
}

void TfrmKeeperMain::SetStatusCaption(const QString& caption) {
    Panel1->SetCaption(caption);
}

void TfrmKeeperMain::SetStatusColor(const QColor& colour) {
    Panel1->SetColor(colour);
}

void TfrmKeeperMain::AddLogEntry(const QString& text) {
    const QString stamp = FormatTimeStamp(QDateTime::currentDateTime(), regionalSettings_);
    const QString line = stamp + text;
    ListBox1->AddAndSelect(line);
    // The row keeps a designed line break and draws it as a blank; the copy on standard error
    // draws it the same way and escapes whatever else could act on a terminal or the journal.
    logMirror_.Write(routerkeeper::text::EscapedText(OneLineText(line).toStdString()));
    WatchLogMirror();
}

void TfrmKeeperMain::WatchLogMirror() {
    const int waitingOn = logMirror_.WaitDescriptor();
    if (logMirrorRoom_ != nullptr && logMirrorRoom_->socket() == waitingOn)
        return;
    if (logMirrorRoom_ != nullptr) {
        // It may be the one whose signal is being handled right now.
        logMirrorRoom_->setEnabled(false);
        logMirrorRoom_->deleteLater();
        logMirrorRoom_ = nullptr;
    }
    if (waitingOn < 0)
        return;
    logMirrorRoom_ = new QSocketNotifier(waitingOn, QSocketNotifier::Write, this);
    connect(logMirrorRoom_, &QSocketNotifier::activated, this, [this] {
        logMirror_.Flush();
        WatchLogMirror();
    });
}
