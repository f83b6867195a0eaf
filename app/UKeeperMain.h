// SPDX-FileCopyrightText: 2026 The routerkeeper developers
// SPDX-License-Identifier: MIT

#pragma once

#include "Controls.h"
#include "KeeperEvents.h"
#include "LogMirror.h"
#include "Platform.h"
#include "RealPlatform.h"
#include "RegionalSettings.h"
#include "RouterSetting.h"
#include "UnattendedRules.h"

#include <QColor>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QEvent;
class QLabel;
class QPushButton;
class QResizeEvent;
class QSocketNotifier;
class TApplicationEvents;
class TIdComponent;
class TIdIcmpClient;
class TTimer;
struct TReplyStatus;

// Colours of the status panel.
inline const QColor clRed{255, 0, 0};
inline const QColor clGreen{0, 128, 0};
inline const QColor clOrange{255, 128, 0};
inline const QColor clWhite{255, 255, 255};

// The one main window: the status panel, the settings, the activity log, the two timers, the
// ICMP probe and the application-wide exception hook.
class TfrmKeeperMain : public TForm {
    Q_OBJECT
public:
    // Builds every component in its designed state, then reads the settings (the router's address
    // into the address box) and runs FormCreate, each inside the application-wide exception catch,
    // as the program does before showing the window. The window and its probe and timers reach
    // the system only through the platform.
    explicit TfrmKeeperMain(QWidget* parent = nullptr,
                            const TSettingSource& settings = RouterSettingSource(),
                            TPlatform platform = MakeRealPlatform());
    ~TfrmKeeperMain() override;

    TTimer* Timer1 = nullptr;
    TIdIcmpClient* IdIcmpClient1 = nullptr;
    TTimer* pingtimer = nullptr;
    TLabel* Label4 = nullptr;
    TPanel* Panel1 = nullptr;
    TPanel* Panel2 = nullptr;
    TPanel* Panel3 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    TLabel* Label1 = nullptr;
    TLabel* Label2 = nullptr;
    TEdit* Edit1 = nullptr;
    TLabel* Label3 = nullptr;
    QPushButton* Button1 = nullptr;
    TListBox* ListBox1 = nullptr;
    QPushButton* Button2 = nullptr;
    TApplicationEvents* ApplicationEvents1 = nullptr;

    // State the handlers share, the window's own: the router's switch as the creation handler
    // found it, and whether a power-cycle waits for the router to answer again.
    std::int32_t RouterDeviceId = 0;
    bool RouterDeviceFound = false;
    bool AwaitingRecovery = false;

    void FormCreate(QObject* Sender);
    void FormClose(QObject* Sender, TCloseAction& Action);
    void CheckBox1Click(QObject* Sender);
    void Timer1Timer(QObject* Sender);
    void IdIcmpClient1Reply(TIdComponent& ASender, const TReplyStatus& AReplyStatus);
    void pingtimerTimer(QObject* Sender);
    void Button1Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void ApplicationEvents1Exception(QObject* Sender, const std::exception& E);

    // The status panel: colour and caption together, or one of them alone.
    void SetStatus(const QColor& colour, const QString& caption);
    void SetStatusCaption(const QString& caption);
    void SetStatusColor(const QColor& colour);

    // Appends the local date and time, directly followed by text, as the newest log line and
    // selects it; the same line goes to standard error, on one line, its control characters
    // escaped, or is counted there as left out when standard error has no room for it.
    void AddLogEntry(const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The blocking pause of the power-cycle, as the platform makes it.
    void Sleep(unsigned ms);

    // The power-cycle that the watchdog and "Restart router" both run.
    void PowerCycleRouter();

    // Tells the owner: a desktop notification and the event program, where they are set.
    void ReportEvent(TKeeperEvent event, const QString& message);
    QString CurrentRouter() const;

    void CreateComponents();
    void ApplyRouterSetting(const TSettingSource& settings);
    void WireEvents();
    void Dock();
    // Watches for room on standard error while the copy of the log waits for it.
    void WatchLogMirror();

    TPlatform platform_;
    // The regional settings the time stamps are formed with.
    TRegionalSettings regionalSettings_;

    // The probe is no QObject; the window owns it here and destroys it with itself.
    std::unique_ptr<TIdIcmpClient> probe_;

    TLogMirror logMirror_;
    QSocketNotifier* logMirrorRoom_ = nullptr;
    // The owner's settings for a keeper left alone; their defaults change nothing.
    TMissCount missedChecks_{DefaultMisses};
    TPowerCycleCap powerCycleCap_{0};
    // Set by the first skipped power-cycle of a run of them, so only that one is reported.
    bool skipReported_ = false;
    std::unique_ptr<TDesktopNotifier> notifier_;
    TEventProgram* eventProgram_ = nullptr;

    // The docked strips' designed sizes, scaled for the screen at creation.
    int statusPanelHeight_ = 0;
    int statusLabelHeight_ = 0;
    int settingsWidth_ = 0;
};
