#include "config/GeneralPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLineEdit>
#include <QStyle>

#include "config/kit/WindowControls.h"
#include "config/kit/QtText.h"
#include "foundation/TextRoutines.h"

namespace {

constexpr int kPageWidth = 585;
constexpr int kPageHeight = 347;

// The report address ends these two captions.
constexpr int kStatisticToMaker = 1110;
constexpr int kCrashToMaker = 1112;
constexpr int kEventLogLevel = 1175;

// Labels and units are statics beside their fields; each up-down control follows the field
// it steps.
const ControlTemplate kGeneralPageTemplate[] = {
    {-1, ControlKind::GroupBox, 4, 4, 287, 100, "Abruf"},
    {-1, ControlKind::Static, 8, 16, 114, 8, "Abrufintervalle:"},
    {1045, ControlKind::Edit, 124, 14, 40, 14, ""},
    {1020, ControlKind::UpDown, 164, 14, 0, 14, ""},
    {-1, ControlKind::Static, 168, 16, 110, 8, "Sekunden"},
    {-1, ControlKind::Static, 8, 32, 114, 8, "Anzahl der der Abrufversuche:"},
    {1047, ControlKind::Edit, 124, 30, 40, 14, ""},
    {1021, ControlKind::UpDown, 164, 30, 0, 14, ""},
    {-1, ControlKind::Static, 8, 48, 114, 8, "Maximale Größe:"},
    {1049, ControlKind::Edit, 124, 46, 40, 14, ""},
    {1024, ControlKind::UpDown, 164, 46, 0, 14, ""},
    {-1, ControlKind::Static, 168, 48, 118, 8, "KBytes (0 = kein Limit)"},
    {-1, ControlKind::Static, 8, 64, 114, 8, "Maximale Anzahl Mails pro Abruf:"},
    {1050, ControlKind::Edit, 124, 62, 40, 14, ""},
    {1025, ControlKind::UpDown, 164, 62, 0, 14, ""},
    {-1, ControlKind::Static, 168, 64, 118, 8, "Stück (0 = kein Limit)"},
    {-1, ControlKind::Static, 8, 80, 114, 8, "Header auswerten:"},
    {-1, ControlKind::Static, 8, 90, 114, 8, "(Leer lassen für To und CC)"},
    {1012, ControlKind::Edit, 124, 78, 164, 15, ""},

    {-1, ControlKind::GroupBox, 294, 4, 287, 44, "Versand"},
    {-1, ControlKind::Static, 298, 16, 114, 8, "Versandintervalle in Sekunden:"},
    {1046, ControlKind::Edit, 414, 14, 40, 14, ""},
    {1022, ControlKind::UpDown, 454, 14, 0, 14, ""},
    {-1, ControlKind::Static, 298, 32, 114, 8, "Anzahl der Versandversuche:"},
    {1048, ControlKind::Edit, 414, 30, 40, 14, ""},
    {1023, ControlKind::UpDown, 454, 30, 0, 14, ""},

    {-1, ControlKind::GroupBox, 294, 50, 287, 54, "Timeouts"},
    {-1, ControlKind::Static, 298, 61, 114, 8, "Verbinden:"},
    {1051, ControlKind::Edit, 414, 59, 40, 14, ""},
    {1026, ControlKind::UpDown, 454, 59, 0, 14, ""},
    {-1, ControlKind::Static, 458, 61, 60, 8, "Sekunden"},
    {-1, ControlKind::Static, 298, 77, 114, 8, "Übertragen:"},
    {1052, ControlKind::Edit, 414, 75, 40, 14, ""},
    {1027, ControlKind::UpDown, 454, 75, 0, 14, ""},
    {-1, ControlKind::Static, 458, 77, 60, 8, "Sekunden"},

    {-1, ControlKind::GroupBox, 4, 107, 575, 54, "Unzustellbare Nachrichten / Postmaster"},
    {-1, ControlKind::Static, 8, 119, 114, 8, "Catch-All-Adressen:"},
    {1008, ControlKind::Edit, 124, 117, 451, 14, ""},
    {-1, ControlKind::Static, 124, 132, 451, 8,
     "Wenn dieser Eintrag leer ist, werden unzustellbare Emails gelöscht"},
    {-1, ControlKind::Static, 8, 144, 114, 8, "Postmaster-Adressen:"},
    {1007, ControlKind::Edit, 124, 142, 452, 14, ""},

    {-1, ControlKind::GroupBox, 4, 163, 286, 115, "Sonstige Einstellungen"},
    {-1, ControlKind::GroupBox, 294, 209, 142, 50, "Handling versandter Emails"},
    {1106, ControlKind::CheckBox, 298, 219, 80, 10, "Komprimieren (ZIP)"},
    {1109, ControlKind::CheckBox, 8, 174, 175, 10, "&Versand einer Email mit einer Statistik alle 24h"},
    {kStatisticToMaker, ControlKind::CheckBox, 366, 333, 215, 10, "", kCtlHidden | kCtlDisabled},
    {kCrashToMaker, ControlKind::CheckBox, 8, 185, 264, 10, ""},
    {1129, ControlKind::CheckBox, 8, 203, 130, 10, "Globales Debug (Achtung! langsam)"},
    {1130, ControlKind::CheckBox, 8, 193, 63, 10, "Session Debug"},
    {1131, ControlKind::CheckBox, 8, 214, 274, 10,
     "Alles Emails einen Header hinzufügen (X-ZORVAN-ACCOUNT-DESCRIPTION)"},
    {1136, ControlKind::CheckBox, 8, 225, 73, 10, "Startverzögerung"},
    {1132, ControlKind::Edit, 12, 235, 40, 14, ""},
    {1135, ControlKind::UpDown, 52, 235, 0, 14, ""},
    {-1, ControlKind::Static, 56, 237, 60, 8, "Sekunden"},

    {-1, ControlKind::GroupBox, 294, 163, 286, 43, "Benachrichtigung des Postmasters:"},
    {1144, ControlKind::Edit, 298, 173, 40, 14, ""},
    {1146, ControlKind::UpDown, 338, 173, 0, 14, ""},
    {-1, ControlKind::Static, 342, 175, 234, 8, "Minuten, nach dem 1. Verbindungsproblem bei IMAP/POP"},
    {1147, ControlKind::Edit, 298, 189, 40, 14, ""},
    {1148, ControlKind::UpDown, 338, 189, 0, 14, ""},
    {-1, ControlKind::Static, 342, 191, 234, 8, "Minuten, nach dem 1. Verbindungsproblem bei SMTP"},

    {1166, ControlKind::CheckBox, 298, 229, 72, 10, "Alte löschen nach"},
    {1167, ControlKind::Edit, 302, 241, 40, 14, ""},
    {1009, ControlKind::UpDown, 342, 241, 0, 14, ""},
    {-1, ControlKind::Static, 346, 243, 40, 8, "Tagen"},
    {1108, ControlKind::CheckBox, 442, 219, 80, 10, "Komprimieren (ZIP)"},
    {-1, ControlKind::GroupBox, 438, 209, 142, 50, "Handling Protokolle"},
    {1107, ControlKind::CheckBox, 442, 229, 72, 10, "Alte löschen nach"},
    {1011, ControlKind::Edit, 446, 241, 40, 14, ""},
    {1015, ControlKind::UpDown, 486, 241, 0, 14, ""},
    {-1, ControlKind::Static, 490, 243, 40, 8, "Tagen"},
    {-1, ControlKind::Static, 12, 251, 160, 8, "Windows-Ereigniss-Protokoll benutzen"},
    {kEventLogLevel, ControlKind::DropDownList, 12, 260, 160, 153, ""},
};

// The levels of "UseEventLog", by their values.
const char* const kEventLogLevels[] = {"Nicht verwenden", "Informationen, Warnungen und Fehler",
                                       "Warnungen und Fehler", "Fehler"};

// Only the empty end entry: nothing on the page moves or grows.
const ResizeMapEntry kGeneralPageResizeMap[] = {{-1, 0}};

enum class FieldKind { Text, Number, Flag };

struct Field {
    int id;
    FieldKind kind;
    int32_t ConfigStructTag::*number;
    std::string ConfigStructTag::*text;
};

constexpr Field Number(int id, int32_t ConfigStructTag::*field) {
    return {id, FieldKind::Number, field, nullptr};
}
constexpr Field Flag(int id, int32_t ConfigStructTag::*field) {
    return {id, FieldKind::Flag, field, nullptr};
}
constexpr Field Text(int id, std::string ConfigStructTag::*field) {
    return {id, FieldKind::Text, nullptr, field};
}

// The controls that carry a setting, in the order they are filled; "UseEventLog" comes last.
const Field kFields[] = {
    Number(1045, &ConfigStructTag::ReceiveIntervall),
    Number(1047, &ConfigStructTag::ReceiveMaxTry),
    Number(1049, &ConfigStructTag::MaxSizeToReceive),
    Number(1050, &ConfigStructTag::MaxNumberToReceive),
    Text(1012, &ConfigStructTag::Header),
    Number(1046, &ConfigStructTag::SendIntervall),
    Number(1048, &ConfigStructTag::SendMaxTry),
    Number(1051, &ConfigStructTag::timeOutConnection),
    Number(1052, &ConfigStructTag::timeOutTransfer),
    Text(1008, &ConfigStructTag::Catchall),
    Text(1007, &ConfigStructTag::Postmaster),
    Flag(1106, &ConfigStructTag::ArchivZIP),
    Flag(1109, &ConfigStructTag::StatisticActive),
    // Hidden: it carries the reader's value through unseen.
    Flag(kStatisticToMaker, &ConfigStructTag::StatisticActiveUlmtor),
    Flag(kCrashToMaker, &ConfigStructTag::ActiveUlmtor),
    Flag(1129, &ConfigStructTag::Global),
    Flag(1130, &ConfigStructTag::Session),
    Flag(1131, &ConfigStructTag::AddInfoToHeader),
    Flag(1136, &ConfigStructTag::StartDeleayEnabled),
    Number(1132, &ConfigStructTag::StartDelayValue),
    Number(1144, &ConfigStructTag::InformDelayMailbox),
    Number(1147, &ConfigStructTag::InformDelaySMTP),
    Flag(1166, &ConfigStructTag::OldMailDelete),
    Number(1167, &ConfigStructTag::OldMailDeleteDays),
    Flag(1108, &ConfigStructTag::OldLogsZIP),
    Flag(1107, &ConfigStructTag::OldLogsDelete),
    Number(1011, &ConfigStructTag::OldLogsDeleteDays),
};

// The file's widths less the terminating byte.

// A check box does not wrap its text, and a second line would run into the box below: a
// caption too long for the box keeps its start and its end (the address) and loses its
// middle, and shows whole as the box's tool tip.
void SetFittedCaption(QCheckBox* box, const QString& caption) {
    const QStyle* style = box->style();
    const int textWidth = box->width() - style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) -
                          style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
    const QFontMetrics metrics(box->font());
    QString shown = caption;
    // The mnemonic's "&" is not drawn.
    if (metrics.horizontalAdvance(QString(caption).remove('&')) > textWidth)
        shown = metrics.elidedText(caption, Qt::ElideMiddle, textWidth, Qt::TextShowMnemonic);
    box->setText(shown);
    box->setToolTip(shown == caption ? QString() : QString(caption).remove('&'));
}

}  // namespace

GeneralPage::GeneralPage(QWidget* parent) : ConfigPage(parent) {}

PageTemplate GeneralPage::Template() {
    return PageTemplate{kGeneralPageTemplate, kGeneralPageResizeMap, kPageWidth, kPageHeight};
}

void GeneralPage::InitPage() {
    const DialogControls& controls = Controls();
    auto* levels = controls.As<QComboBox>(kEventLogLevel);
    for (const char* level : kEventLogLevels) AddComboString(levels, QString::fromUtf8(level));
    for (const Field& field : kFields) {
        if (field.kind == FieldKind::Flag) continue;
        LimitTextBytes(controls.As<QLineEdit>(field.id),
                       field.kind == FieldKind::Text ? kListFieldBytes : kTextFieldBytes);
    }
    SetFittedCaption(controls.As<QCheckBox>(1131), controls.As<QCheckBox>(1131)->text());
    for (const int id : {1107, 1131, 1136, 1166})
        connect(controls.As<QCheckBox>(id), &QCheckBox::clicked, this, &GeneralPage::UpdateControlStates);
    UpdateControlStates();
}

void GeneralPage::ShowSettings(const ConfigStructTag& settings) {
    const DialogControls& controls = Controls();
    for (const Field& field : kFields) {
        switch (field.kind) {
            case FieldKind::Text:
                controls.As<QLineEdit>(field.id)->setText(FromStd(settings.*field.text));
                break;
            case FieldKind::Number:
                controls.As<QLineEdit>(field.id)->setText(FromStd(IntToString(settings.*field.number)));
                break;
            case FieldKind::Flag:
                SetCheckValue(controls.As<QCheckBox>(field.id), settings.*field.number);
                break;
        }
    }
    SetComboValue(controls.As<QComboBox>(kEventLogLevel), settings.UseEventLog);

    const QString address = FromStd(settings.ReportAddress);
    SetFittedCaption(controls.As<QCheckBox>(kStatisticToMaker),
                     QString::fromUtf8("V&ersand einer Email alle 24h an %1 (ohne Protokoll)").arg(address));
    // Without an address nothing can be sent: the box keeps its value but cannot be changed.
    auto* crash = controls.As<QCheckBox>(kCrashToMaker);
    SetFittedCaption(crash,
                     QString::fromUtf8("V&ersand einer Email bei einem Absturz an %1")
                         .arg(address.isEmpty() ? QStringLiteral("(keine Adresse eingestellt)") : address));
    crash->setEnabled(!address.isEmpty());
    UpdateControlStates();
}

void GeneralPage::ReadSettings(ConfigStructTag& settings) const {
    const DialogControls& controls = Controls();
    for (const Field& field : kFields) {
        switch (field.kind) {
            case FieldKind::Text:
                settings.*field.text = controls.As<QLineEdit>(field.id)->text().toStdString();
                break;
            case FieldKind::Number:
                settings.*field.number = StringToInt(controls.As<QLineEdit>(field.id)->text().toStdString());
                break;
            case FieldKind::Flag:
                settings.*field.number = CheckValue(controls.As<QCheckBox>(field.id));
                break;
        }
    }
    settings.UseEventLog = ComboValue(controls.As<QComboBox>(kEventLogLevel));
}

void GeneralPage::UpdateControlStates() {
    const DialogControls& controls = Controls();
    const auto ticked = [&controls](int id) { return controls.As<QCheckBox>(id)->isChecked(); };
    controls.Get(1011)->setEnabled(ticked(1107));
    controls.Get(1167)->setEnabled(ticked(1166));
    controls.Get(1132)->setEnabled(ticked(1136));
    controls.Get(1135)->setEnabled(ticked(1136));
}
