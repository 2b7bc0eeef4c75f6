/*
 * Builds the page of general settings from a static control template. The kFields table maps each
 * setting-carrying control to a member of ConfigStructTag. The same table drives LimitFields in
 * InitPage, ShowFields in ShowSettings and ReadFields in ReadSettings, so a setting added to it is
 * capped, shown and read back in one place. The two captions that name the report address are
 * built in ShowSettings, and SetFittedCaption shortens any caption too long for its box.
 * UpdateControlStates enables the day fields and the start delay from their boxes. It runs after
 * setup and after every ShowSettings, because setChecked does not emit clicked.
 */
#include "config/GeneralPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QStyle>

#include "config/kit/QtText.h"
#include "config/kit/RecordFields.h"
#include "config/kit/WindowControls.h"
#include "foundation/TextRoutines.h"

namespace {

// The page's size, in the same units as the template's coordinates.
constexpr int kPageWidth = 585;
constexpr int kPageHeight = 347;

using enum GeneralPage::Id;

// Labels and units are statics beside their fields; each up-down control follows the field
// it steps.
const ControlTemplate kGeneralPageTemplate[] = {
    {-1, ControlKind::GroupBox, 4, 4, 287, 100, "Abruf"},
    {-1, ControlKind::Static, 8, 16, 114, 8, "Abrufintervalle:"},
    {kReceiveInterval, ControlKind::Edit, 124, 14, 40, 14, ""},
    {kReceiveIntervalSpin, ControlKind::UpDown, 164, 14, 0, 14, ""},
    {-1, ControlKind::Static, 168, 16, 110, 8, "Sekunden"},
    {-1, ControlKind::Static, 8, 32, 114, 8, "Anzahl der der Abrufversuche:"},
    {kReceiveMaxTry, ControlKind::Edit, 124, 30, 40, 14, ""},
    {kReceiveMaxTrySpin, ControlKind::UpDown, 164, 30, 0, 14, ""},
    {-1, ControlKind::Static, 8, 48, 114, 8, "Maximale Größe:"},
    {kMaxSize, ControlKind::Edit, 124, 46, 40, 14, ""},
    {kMaxSizeSpin, ControlKind::UpDown, 164, 46, 0, 14, ""},
    {-1, ControlKind::Static, 168, 48, 118, 8, "KBytes (0 = kein Limit)"},
    {-1, ControlKind::Static, 8, 64, 114, 8, "Maximale Anzahl Mails pro Abruf:"},
    {kMaxNumber, ControlKind::Edit, 124, 62, 40, 14, ""},
    {kMaxNumberSpin, ControlKind::UpDown, 164, 62, 0, 14, ""},
    {-1, ControlKind::Static, 168, 64, 118, 8, "Stück (0 = kein Limit)"},
    {-1, ControlKind::Static, 8, 80, 114, 8, "Header auswerten:"},
    {-1, ControlKind::Static, 8, 90, 114, 8, "(Leer lassen für To und CC)"},
    {kHeader, ControlKind::Edit, 124, 78, 164, 15, ""},

    {-1, ControlKind::GroupBox, 294, 4, 287, 44, "Versand"},
    {-1, ControlKind::Static, 298, 16, 114, 8, "Versandintervalle in Sekunden:"},
    {kSendInterval, ControlKind::Edit, 414, 14, 40, 14, ""},
    {kSendIntervalSpin, ControlKind::UpDown, 454, 14, 0, 14, ""},
    {-1, ControlKind::Static, 298, 32, 114, 8, "Anzahl der Versandversuche:"},
    {kSendMaxTry, ControlKind::Edit, 414, 30, 40, 14, ""},
    {kSendMaxTrySpin, ControlKind::UpDown, 454, 30, 0, 14, ""},

    {-1, ControlKind::GroupBox, 294, 50, 287, 54, "Timeouts"},
    {-1, ControlKind::Static, 298, 61, 114, 8, "Verbinden:"},
    {kConnectTimeOut, ControlKind::Edit, 414, 59, 40, 14, ""},
    {kConnectTimeOutSpin, ControlKind::UpDown, 454, 59, 0, 14, ""},
    {-1, ControlKind::Static, 458, 61, 60, 8, "Sekunden"},
    {-1, ControlKind::Static, 298, 77, 114, 8, "Übertragen:"},
    {kTransferTimeOut, ControlKind::Edit, 414, 75, 40, 14, ""},
    {kTransferTimeOutSpin, ControlKind::UpDown, 454, 75, 0, 14, ""},
    {-1, ControlKind::Static, 458, 77, 60, 8, "Sekunden"},

    {-1, ControlKind::GroupBox, 4, 107, 575, 54, "Unzustellbare Nachrichten / Postmaster"},
    {-1, ControlKind::Static, 8, 119, 114, 8, "Catch-All-Adressen:"},
    {kCatchall, ControlKind::Edit, 124, 117, 451, 14, ""},
    {-1, ControlKind::Static, 124, 132, 451, 8,
     "Wenn dieser Eintrag leer ist, werden unzustellbare Emails gelöscht"},
    {-1, ControlKind::Static, 8, 144, 114, 8, "Postmaster-Adressen:"},
    {kPostmaster, ControlKind::Edit, 124, 142, 452, 14, ""},

    {-1, ControlKind::GroupBox, 4, 163, 286, 115, "Sonstige Einstellungen"},
    {-1, ControlKind::GroupBox, 294, 209, 142, 50, "Handling versandter Emails"},
    {kArchiveZip, ControlKind::CheckBox, 298, 219, 80, 10, "Komprimieren (ZIP)"},
    {kStatistic, ControlKind::CheckBox, 8, 174, 175, 10, "&Versand einer Email mit einer Statistik alle 24h"},
    {kStatisticToMaker, ControlKind::CheckBox, 366, 333, 215, 10, "", kCtlHidden | kCtlDisabled},
    {kCrashToMaker, ControlKind::CheckBox, 8, 185, 264, 10, ""},
    {kGlobalDebug, ControlKind::CheckBox, 8, 203, 130, 10, "Globales Debug (Achtung! langsam)"},
    {kSessionDebug, ControlKind::CheckBox, 8, 193, 63, 10, "Session Debug"},
    {kAddInfoToHeader, ControlKind::CheckBox, 8, 214, 274, 10,
     "Alles Emails einen Header hinzufügen (X-ZORVAN-ACCOUNT-DESCRIPTION)"},
    {kStartDelayEnabled, ControlKind::CheckBox, 8, 225, 73, 10, "Startverzögerung"},
    {kStartDelay, ControlKind::Edit, 12, 235, 40, 14, ""},
    {kStartDelaySpin, ControlKind::UpDown, 52, 235, 0, 14, ""},
    {-1, ControlKind::Static, 56, 237, 60, 8, "Sekunden"},

    {-1, ControlKind::GroupBox, 294, 163, 286, 43, "Benachrichtigung des Postmasters:"},
    {kInformDelayMailbox, ControlKind::Edit, 298, 173, 40, 14, ""},
    {kInformDelayMailboxSpin, ControlKind::UpDown, 338, 173, 0, 14, ""},
    {-1, ControlKind::Static, 342, 175, 234, 8, "Minuten, nach dem 1. Verbindungsproblem bei IMAP/POP"},
    {kInformDelaySmtp, ControlKind::Edit, 298, 189, 40, 14, ""},
    {kInformDelaySmtpSpin, ControlKind::UpDown, 338, 189, 0, 14, ""},
    {-1, ControlKind::Static, 342, 191, 234, 8, "Minuten, nach dem 1. Verbindungsproblem bei SMTP"},

    {kOldMailDelete, ControlKind::CheckBox, 298, 229, 72, 10, "Alte löschen nach"},
    {kOldMailDeleteDays, ControlKind::Edit, 302, 241, 40, 14, ""},
    {kOldMailDeleteDaysSpin, ControlKind::UpDown, 342, 241, 0, 14, ""},
    {-1, ControlKind::Static, 346, 243, 40, 8, "Tagen"},
    {kOldLogsZip, ControlKind::CheckBox, 442, 219, 80, 10, "Komprimieren (ZIP)"},
    {-1, ControlKind::GroupBox, 438, 209, 142, 50, "Handling Protokolle"},
    {kOldLogsDelete, ControlKind::CheckBox, 442, 229, 72, 10, "Alte löschen nach"},
    {kOldLogsDeleteDays, ControlKind::Edit, 446, 241, 40, 14, ""},
    {kOldLogsDeleteDaysSpin, ControlKind::UpDown, 486, 241, 0, 14, ""},
    {-1, ControlKind::Static, 490, 243, 40, 8, "Tagen"},
    {-1, ControlKind::Static, 12, 251, 160, 8, "System-Protokoll (syslog) benutzen"},
    {kEventLogLevel, ControlKind::DropDownList, 12, 260, 160, 153, ""},
};

// The levels of "UseEventLog", by their values.
const char* const kEventLogLevels[] = {"Nicht verwenden", "Informationen, Warnungen und Fehler",
                                       "Warnungen und Fehler", "Fehler"};

// Only the empty end entry: nothing on the page moves or grows.
const ResizeMapEntry kGeneralPageResizeMap[] = {{-1, 0}};

using Field = RecordField<ConfigStructTag>;

// The page's widths: a number takes a text field's, a text a list field's.
constexpr Field Number(int id, int32_t ConfigStructTag::*field) {
    // A number field takes the byte limit of a text field.
    return NumberField(id, field, kTextFieldBytes);
}
constexpr Field Flag(int id, int32_t ConfigStructTag::*field) {
    // A flag is a check box with no text to limit.
    return ValueField(FieldKind::Flag, id, field);
}
constexpr Field Text(int id, std::string ConfigStructTag::*field) {
    // Texts such as Header, Catchall and Postmaster take the larger limit of a list field.
    return TextField(id, field, kListFieldBytes);
}

// The controls that carry a setting, in the order they are filled.
const Field kFields[] = {
    Number(kReceiveInterval, &ConfigStructTag::ReceiveIntervall),
    Number(kReceiveMaxTry, &ConfigStructTag::ReceiveMaxTry),
    Number(kMaxSize, &ConfigStructTag::MaxSizeToReceive),
    Number(kMaxNumber, &ConfigStructTag::MaxNumberToReceive),
    Text(kHeader, &ConfigStructTag::Header),
    Number(kSendInterval, &ConfigStructTag::SendIntervall),
    Number(kSendMaxTry, &ConfigStructTag::SendMaxTry),
    Number(kConnectTimeOut, &ConfigStructTag::timeOutConnection),
    Number(kTransferTimeOut, &ConfigStructTag::timeOutTransfer),
    Text(kCatchall, &ConfigStructTag::Catchall),
    Text(kPostmaster, &ConfigStructTag::Postmaster),
    Flag(kArchiveZip, &ConfigStructTag::ArchivZIP),
    Flag(kStatistic, &ConfigStructTag::StatisticActive),
    // Hidden: it carries the reader's value through unseen.
    Flag(kStatisticToMaker, &ConfigStructTag::StatisticActiveUlmtor),
    Flag(kCrashToMaker, &ConfigStructTag::ActiveUlmtor),
    Flag(kGlobalDebug, &ConfigStructTag::Global),
    Flag(kSessionDebug, &ConfigStructTag::Session),
    Flag(kAddInfoToHeader, &ConfigStructTag::AddInfoToHeader),
    Flag(kStartDelayEnabled, &ConfigStructTag::StartDeleayEnabled),
    Number(kStartDelay, &ConfigStructTag::StartDelayValue),
    Number(kInformDelayMailbox, &ConfigStructTag::InformDelayMailbox),
    Number(kInformDelaySmtp, &ConfigStructTag::InformDelaySMTP),
    Flag(kOldMailDelete, &ConfigStructTag::OldMailDelete),
    Number(kOldMailDeleteDays, &ConfigStructTag::OldMailDeleteDays),
    Flag(kOldLogsZip, &ConfigStructTag::OldLogsZIP),
    Flag(kOldLogsDelete, &ConfigStructTag::OldLogsDelete),
    Number(kOldLogsDeleteDays, &ConfigStructTag::OldLogsDeleteDays),
    ValueField(FieldKind::Choice, kEventLogLevel, &ConfigStructTag::UseEventLog),
};

// The file's widths less the terminating byte.

// A check box does not wrap its text, and a second line would run into the box below: a
// caption too long for the box keeps its start and its end (the address) and loses its
// middle, and shows whole as the box's tool tip.
void SetFittedCaption(QCheckBox* box, const QString& caption) {
    // The room for the text is the box's width less the indicator and the gap after it. For
    // example, a 300-pixel box with a 13-pixel indicator and a 4-pixel gap leaves 283 pixels.
    const QStyle* style = box->style();
    const int textWidth = box->width() - style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) -
                          style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
    // The text is measured in the box's own font, so the cut matches what is drawn.
    const QFontMetrics metrics(box->font());
    QString shown = caption;
    // The mnemonic's "&" is not drawn.
    if (metrics.horizontalAdvance(QString(caption).remove('&')) > textWidth)
        shown = metrics.elidedText(caption, Qt::ElideMiddle, textWidth, Qt::TextShowMnemonic);
    // The shortened caption is also compared with the original to decide whether a tool tip is
    // needed.
    box->setText(shown);
    // The tool tip is cleared when the caption fits. Without this, a tip left from an earlier,
    // longer address would remain after ShowSettings runs again with a shorter one.
    box->setToolTip(shown == caption ? QString() : QString(caption).remove('&'));
}

}  // namespace

// Only the parent is passed on; the controls come from Template().
GeneralPage::GeneralPage(QWidget* parent) : ConfigPage(parent) {}

PageTemplate GeneralPage::Template() {
    // The resize map holds only its end entry, so a larger dialog does not move or stretch any
    // control.
    return PageTemplate{kGeneralPageTemplate, kGeneralPageResizeMap, kPageWidth, kPageHeight};
}

void GeneralPage::InitPage() {
    const DialogControls& controls = Controls();
    // A Choice field is shown as an entry of this list, which is empty until the levels are added
    // here.
    auto* levels = controls.As<QComboBox>(kEventLogLevel);
    // The template gives this list no kCtlSorted flag, so the entries stay in array order and
    // entry n stands for the value n of UseEventLog.
    for (const char* level : kEventLogLevels) AddComboString(levels, QString::fromUtf8(level));
    // The byte limits are set once here and apply to every later ShowSettings.
    LimitFields(controls, kFields);
    // The template's own caption for this box is long for its 274-unit width, so it is fitted once
    // when the page is set up.
    SetFittedCaption(controls.As<QCheckBox>(kAddInfoToHeader),
                     controls.As<QCheckBox>(kAddInfoToHeader)->text());
    // A click on any of these boxes re-evaluates the dependent fields at once.
    for (const int id : {kOldLogsDelete, kAddInfoToHeader, kStartDelayEnabled, kOldMailDelete})
        connect(controls.As<QCheckBox>(id), &QCheckBox::clicked, this, &GeneralPage::UpdateControlStates);
    // The fields start in the state that the template's unticked boxes imply, before any settings
    // are shown.
    UpdateControlStates();
}

void GeneralPage::ShowSettings(const ConfigStructTag& settings) {
    const DialogControls& controls = Controls();
    // Every control in kFields is set from settings, the hidden kStatisticToMaker box included.
    ShowFields(controls, kFields, settings);

    // The address comes from ReportAddress, which has no control of its own and is never written
    // back by ReadSettings.
    const QString address = FromStd(settings.ReportAddress);
    // The hidden box still gets its caption, so it reads correctly if it is ever shown.
    SetFittedCaption(controls.As<QCheckBox>(kStatisticToMaker),
                     QString::fromUtf8("V&ersand einer Email alle 24h an %1 (ohne Protokoll)").arg(address));
    // Without an address nothing can be sent: the box keeps its value but cannot be changed.
    auto* crash = controls.As<QCheckBox>(kCrashToMaker);
    // With an empty address the caption shows a placeholder in place of an empty name.
    SetFittedCaption(crash,
                     QString::fromUtf8("V&ersand einer Email bei einem Absturz an %1")
                         .arg(address.isEmpty() ? QStringLiteral("(keine Adresse eingestellt)") : address));
    // ReadFields still reads a disabled box, so its value goes back to the record unchanged.
    crash->setEnabled(!address.isEmpty());
    // ShowFields ticks boxes with setChecked, which fires no clicked signal, so the dependent
    // fields are refreshed here.
    UpdateControlStates();
}

void GeneralPage::ReadSettings(ConfigStructTag& settings) const {
    const DialogControls& controls = Controls();
    // The same table that ShowSettings used is read back, so each shown setting returns to the
    // member it came from.
    ReadFields(controls, kFields, settings);
}

void GeneralPage::UpdateControlStates() {
    const DialogControls& controls = Controls();
    const auto ticked = [&controls](int id) { return controls.As<QCheckBox>(id)->isChecked(); };
    // Each day field is usable only while its delete box is ticked; its value is kept and still
    // read back when disabled.
    controls.Get(kOldLogsDeleteDays)->setEnabled(ticked(kOldLogsDelete));
    controls.Get(kOldMailDeleteDays)->setEnabled(ticked(kOldMailDelete));
    // The start delay's field and its up-down control are both tied to the start-delay box.
    controls.Get(kStartDelay)->setEnabled(ticked(kStartDelayEnabled));
    controls.Get(kStartDelaySpin)->setEnabled(ticked(kStartDelayEnabled));
}
