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

#include <limits>

TfrmTelldusMain* frmTelldusMain = nullptr;
std::int32_t RouterDeviceId = 0;
bool RouterDeviceFound = false;
bool AwaitingRecovery = false;

namespace {

// The designed geometry, in pixels at 96 pixels per inch; Qt's logical pixels scale it on
// denser screens.
constexpr int clientWidth = 545;
constexpr int clientHeight = 126;
constexpr int statusPanelHeight = 17;
constexpr int statusLabelHeight = 13;
constexpr int settingsWidth = 257;
constexpr int logItemHeight = 13;
constexpr int windowFontPixels = 11;

QFont WindowFont() {
    // Where Tahoma is not installed, the closest sans face the system offers stands in, at the
    // same pixel size.
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(windowFontPixels);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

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
    setFont(WindowFont());
    resize(clientWidth, clientHeight);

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
    Panel1->setFont(WindowFont());
    QPalette statusColours = Panel1->palette();
    statusColours.setColor(QPalette::WindowText, clWhite);
    Panel1->setPalette(statusColours);
    Panel1->SetColor(clRed);
    Panel1->SetCaption(QStringLiteral("Router not found"));

    Panel2 = new TPanel(this);
    Panel3 = new TPanel(this);
    Panel3->SetCaption(QStringLiteral("Panel3"));

    CheckBox1 = new QCheckBox(QStringLiteral("Keep router alive"), Panel2);
    CheckBox1->setGeometry(17, 69, 153, 17);
    CheckBox1->setTristate(false);
    CheckBox1->setChecked(false);
    CheckBox1->setLayoutDirection(Qt::LeftToRight);

    Label1 = new TLabel(QStringLiteral("Device:"), Panel2);
    Label1->move(8, 16);
    Label2 = new TLabel(QStringLiteral("(idle)"), Panel2);
    Label2->move(48, 16);

    Edit1 = new TEdit(QStringLiteral("192.168.0.9"), Panel2);
    Edit1->setGeometry(72, 37, 121, 21);
    Edit1->setMaxLength(std::numeric_limits<int>::max());

    Label3 = new TLabel(QStringLiteral("Router IP:"), Panel2);
    Label3->move(8, 40);
    Label3->setBuddy(Edit1);

    Button1 = MakeButton(QStringLiteral("Ping"), QRect(199, 35, 50, 25), Panel2);

    ListBox1 = new TListBox(Panel3);
    ListBox1->SetItemHeight(logItemHeight);

    // Created after the check box, so it lies above it where they overlap.
    Button2 = MakeButton(QStringLiteral("Restart router"), QRect(144, 64, 107, 25), Panel2);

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
    Panel1->setGeometry(0, h - statusPanelHeight, w, statusPanelHeight);
    Label4->setGeometry(0, h - statusPanelHeight - statusLabelHeight, w, statusLabelHeight);
    const int upperHeight = std::max(0, h - statusPanelHeight - statusLabelHeight);
    Panel2->setGeometry(0, 0, settingsWidth, upperHeight);
    Panel3->setGeometry(settingsWidth, 0, std::max(0, w - settingsWidth), upperHeight);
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
