/*
 * Maps numeric codes to fixed texts through two tables that are searched linearly. One table holds
 * the message texts shown to the user; the other holds the language-file keys under which the
 * configuration program's texts are stored. GetMessageText returns a message's text, and for the
 * two version lines it fills their "%s" marks from other rows of the same table. GetStringIDName
 * searches the whole key table and GetStringIDNameShort searches only its first rows. A code
 * missing from a table gives an empty text or a fixed placeholder key. The tables are constexpr
 * arrays, so lookups depend on no initialisation order.
 */
#include "foundation/MessageTexts.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string_view>

namespace {

// One table row pairs a code with its text, which points into a string literal of static storage,
// so a returned pointer stays valid for the whole run.
struct CodeText {
    // Rows are matched by equality only, so they need not be sorted, and when a code occurs twice
    // the earlier row wins.
    int code;
    // Find returns this pointer as it is; a null result means only that no row matched.
    const char* text;
};

// One row per line, so the tables read as they are listed.
// clang-format off
constexpr CodeText kMessageTexts[] = {
    {kMsgServiceCrashed, "Der Dienst ist abgestuerzt"},
    {2010, "Rückgabewert nicht auswerten"},
    {2011, "Ungleich Null als Fehler werten"},
    {2012, "Ungleich Null an andere Adresse schicken"},
    {2013, "Ungleich Null Betreff Text vostellen"},
    {2014, "Ungleich Null Löschen"},
    {kMsgFetchConnectFailed, "Fehler beim abrufen von Emails - Es konnte keine Verbindung hergestellt werden"},
    {kMsgFetchLoginFailed, "Fehler beim abrufen von Emails - Die Anmeldung ist fehlgeschlagen"},
    {kMsgFetchListFailed, "Fehler beim abrufen von Emails - Die Liste der Emails konnte nicht abgerufen werden"},
    {kMsgFetchMailFailed, "Fehler beim abrufen von Emails - Der Abruf einer Email ist fehlgeschlagen"},
    {kMsgFetchMailDeleteFailed, "Fehler beim abrufen von Emails - Das Löschen einer Datei ist fehlgeschlagen"},
    {kMsgFetchFileMoveFailed, "Fehler beim abrufen von Emails - Das verschieben einer Datei ist fehlgeschlagen"},
    {kMsgFetchFileDeleteFailed, "Fehler beim abrufen von Emails - Das Löschen einer Datei is fehlgeschlagen"},
    {kMsgFetchSettingsFileFailed, "Fehler beim abrufen von Emails - Der Zugriff auf eine Einstellungsdatei ist fehlgeschlagen"},
    {kMsgFetchMailSaveFailed, "Fehler beim abrufen von Emails - Das Speichern einer Email ist fehlgeschlagen"},
    {kMsgFetchFileDeletedElsewhere, "Fehler beim abrufen von Emails - Eine Datei wurde vom System oder einem anderen Programm gelöscht"},
    {kMsgFetchMailNotRetrieved, "Fehler beim abrufen von Emails - Eine Email konnte nicht vom Server abgerufen werden"},
    {kMsgFetchMailNotRetrievedIgnored, "Fehler beim abrufen von Emails - Eine Email konnte nicht vom Server abgerufen werden und wird ignoriert"},
    {kMsgSendConnectFailed, "Fehler beim senden von Emails - Es konnte keine Verbindung hergestellt werden"},
    {kMsgSendLoginFailed, "Fehler beim senden von Emails - Die Anmeldung ist fehlgeschlagen"},
    {kMsgSendMailFailed, "Fehler beim senden von Emails - Der Versand einer Email ist fehlgeschlagen"},
    {kMsgSendFileMoveFailed, "Fehler beim senden von Emails - Das Verschieben einer Datei ist fehlgeschlagen"},
    {kMsgSendFileDeleteFailed, "Fehler beim senden von Emails - Das Löschen einer Datei ist fehlgeschlagen"},
    {kMsgSendSettingsFileFailed, "Fehler beim senden von Emails - Der Zugriff auf eine Einstellungsdatei ist fehlgeschlagen"},
    {kMsgSendDataFileFailed, "Fehler beim senden von Emails - Der Zugriff auf eine Datendatei ist fehlgeschlagen"},
    {kMsgSendMailBuildFailed, "Fehler beim senden von Emails - Das Erstellen der Email ist fehlgeschlagen"},
    {kMsgSendNoRecipients, "Fehler beim senden von Emails - Die Infodatei enthielt keine Empfänger"},
    {kMsgSendNoValidSmtpServer, "Fehler beim senden von Emails - Es wurde kein gültiger SMTP-Server gefunden"},
    {kMsgSendErrorLimitReached, "Fehler beim senden von Emails - Der Grenzwert fuer den Fehlerzaehler wurde erreicht. Die Email wird in den BadMail-Ordne verschoben"},
    {kMsgProcessNoRecipient, "Fehler beim verarbeiten von Emails - Kein Empfänger gefunden"},
    {kMsgProcessFileMoveFailed, "Fehler beim verarbeiten von Emails - Das verschieben einer Datei ist fehlgeschlagen"},
    {kMsgProcessFileDeleteFailed, "Fehler beim verarbeiten von Emails - Das Löschen einer Datei is fehlgeschlagen"},
    {kMsgProcessSettingsFileFailed, "Fehler beim verarbeiten von Emails - Der Zugriff auf eine Einstellungsdatei ist fehlgeschlagen"},
    {kMsgProcessDataFileFailed, "Fehler beim verarbeiten von Emails - Der Zugriff auf eine Datendatei ist fehlgeschlagen"},
    {kMsgProcessFileCopyFailed, "Fehler beim verarbeiten von Emails - Das kopieren einer Datei ist fehlgeschlagen"},
    {kMsgProcessMovedToBadMail, "Fehler beim verarbeiten von Emails - Die Email wird in den BadMail-Ordner verschoben"},
    {kMsgProcessAddressCheckFailed, "Fehler beim verarbeiten von Emails - Die Adresse konnte nicht auf dem SMTP-Server überprüft werden"},
    {kMsgInitConfigNotLoaded, "Fehler beim initialisieren des Programmes - Die Konfiguration konnte nicht geladen werden"},
    {kMsgInitConfigFileFailed, "Fehler beim initialisieren des Programmes - Der Zugriff auf die Konfigurationsdatei ist fehlgeschlagen"},
    {kMsgInitFoldersFailed, "Fehler beim initialisieren des Programmes - Der Zugriff auf die Verzeichnisse ist fehlgeschlagen"},
    {kMsgServiceAccessFailed, "Fehler beim Zugriff auf den Dienst"},
    {kMsgFileSearchSettingsFileFailed, "Fehler beim suchen nach Dateien - Der Zugriff auf eine Einstellungsdatei ist fehlgeschlagen"},
    {kMsgAttachmentAccessFailed, "Fehler beim überprüfen der Anhänge - Der Zugriff auf die Anhänge schlug fehl"},
    {kMsgCompressFailed, "Fehler beim komprimieren einer Datei - Die Komprimierung ist fehlgeschlagen"},
    {kMsgExternProgramStartFailed, "Fehler beim aufrufen eines externes Programmes - Das Programm konnte nicht gestartet werden"},
    {kMsgExternProgramReportedError, "Fehler beim aufrufen eines externes Programmes - Das Programm hat einen Fehler gemeldet"},
    {kMsgExternProgramFileDeleteFailed, "Fehler beim aufrufen eines externes Programmes - Das Löschen einer Datei ist fehlgeschlagen"},
    {kMsgStartNoMailboxes, "Fehler beim starten des Dienstes - Es sind keine Postfaecher konfiguriert"},
    {kMsgStartNoSmtpServers, "Fehler beim starten des Dienstes - Es sind keine SMTP-Server konfiguriert"},
    {kMsgDebugInfoFileNotCreated, "Fehler beim speichern einer Debuginformation - Eine Datei kann nicht erstellt werden"},
    {kMsgDebugInfoFileAccessFailed, "Fehler beim speichern einer Debuginformation - Der Zuigrff auf eine Datei war nicht möglich"},
    {kMsgDebugSessionFileNotCreated, "Fehler beim speichern einer Debugsessioninformation - Eine Datei kann nicht erstellt werden"},
    {kMsgDebugSessionFileAccessFailed, "Fehler beim speichern einer Debugsessioninformation - Der Zugrff auf eine Datei war nicht möglich"},
    {kMsgSmtpSslWithoutLogin, "Fehler in der SMTP-Konfiguration - Es wird SSL ohne Anmeldung verwendet"},
    {kMsgNewVersionAvailable, "Es ist eine neue Version verfügbar"},
    {5000, "ZorvanService"},
    {5001, "Zorvan - Vantrell Service"},
    {5002, "Zorvan - Vantrell Service"},
    {5003, "Zorvan Dienst - Version %s vom %s"},
    {5004, "0.6320"},
    {5005, "23.07.10"},
    {15000, "Zorvan Konfigurationsprogramm - Version %s vom %s"},
};

// Holds the key names under which the language file stores each code's text;
// LanguageClass::GetLanguageStringWithParams looks them up. GetStringIDNameShort searches only the
// first kShortRows rows, so moving a row into or out of the top five changes its answers. For
// example, 16002 is found by both lookups, but 17000 only by GetStringIDName.
constexpr CodeText kStringIDNames[] = {
    {5003, "StringID_Service_VersionString"},
    {15000, "StringID_Config_VersionString"},
    {16000, "StringID_Config_Main_ListTitle1"},
    {16001, "StringID_Config_Main_ListTitle2"},
    {16002, "StringID_Config_Main_ListTitle3"},
    {17000, "StringID_Config_Service_OpenSCManager"},
    {17001, "StringID_Config_Service_OpenService"},
    {17002, "StringID_Config_Service_AskInstallService"},
    {17003, "StringID_Config_Service_InstallServiceFailed"},
    {17004, "StringID_Config_Service_InstallServiceFailed2"},
    {17005, "StringID_Config_Service_Start"},
    {17006, "StringID_Config_Service_Stop "},
    {17007, "StringID_Config_Service_Control "},
    {17008, "StringID_Config_Service_StatusNoConnection"},
    {17009, "StringID_Config_Service_StatusSERVICE_STOPPED"},
    {17010, "StringID_Config_Service_StatusSERVICE_START_PENDING"},
    {17011, "StringID_Config_Service_StatusSERVICE_STOP_PENDING"},
    {17012, "StringID_Config_Service_StatusSERVICE_RUNNING"},
    {17013, "StringID_Config_Service_StatusSERVICE_CONTINUE_PENDING"},
    {17014, "StringID_Config_Service_StatusSERVICE_PAUSE_PENDING"},
    {17015, "StringID_Config_Service_StatusSERVICE_PAUSED"},
    {17016, "StringID_Config_Service_StatusUnknown"},
    {17021, "StringID_Config_Log_Open"},
    {17022, "StringID_Config_Log_ReadTooSmall"},
    {17023, "StringID_Config_Log_FindPosition"},
    {17024, "StringID_Config_Log_GetMemory"},
    {17025, "StringID_Config_Log_Position"},
    {17026, "StringID_Config_Log_Read"},
    {17030, "StringID_Config_Dlg1_ColumnPOP0"},
    {17031, "StringID_Config_Dlg1_ColumnPOP1"},
    {17032, "StringID_Config_Dlg1_ColumnPOP2"},
    {17033, "StringID_Config_Dlg1_ColumnPOP3"},
    {17034, "StringID_Config_Dlg1_ColumnPOP4"},
    {17035, "StringID_Config_Dlg1_ColumnPOP5"},
    {17036, "StringID_Config_Dlg1_ColumnPOP6"},
    {17037, "StringID_Config_Dlg1_ColumnPOP7"},
    {17038, "StringID_Config_Dlg1_ColumnSMTP0"},
    {17039, "StringID_Config_Dlg1_ColumnSMTP1"},
    {17040, "StringID_Config_Dlg1_ColumnSMTP2"},
    {17041, "StringID_Config_Dlg1_ColumnSMTP3"},
    {17042, "StringID_Config_Dlg1_ColumnSMTP4"},
    {17043, "StringID_Config_Dlg1_ColumnSMTP5"},
    {17044, "StringID_Config_Dlg1_ColumnSMTP6"},
    {17045, "StringID_Config_Dlg1_StatusTextPOP"},
    {17046, "StringID_Config_Dlg1_StatusTextSMTP"},
    {17047, "StringID_Config_Dlg1_MaxEntries"},
    {17048, "StringID_Config_Dlg1_AskDelete"},
    {17049, "StringID_Config_Dlg1_ErrorDelete"},
    {17050, "StringID_Config_Dlg1_ErrorEdit"},
    {17051, "StringID_Config_Dlg1_Yes"},
    {17052, "StringID_Config_Dlg1_No"},
    {17053, "StringID_Config_Dlg1_Automatic"},
    {17054, "StringID_Config_Dlg1_POP"},
    {17055, "StringID_Config_Dlg1_IMAP"},
    {17056, "StringID_Config_Dlg1_Activ"},
    {17057, "StringID_Config_Dlg1_NotActiv"},
    {17058, "StringID_Config_Dlg1_ErrorActivatePOP"},
    {17059, "StringID_Config_Dlg1_ErrorDeactivatePOP"},
    {17061, "StringID_Config_Dlg1_ErrorDeleteSMTP"},
    {17062, "StringID_Config_Dlg1_ErrorEditSMTP"},
    {17063, "StringID_Config_Dlg1_ErrorStandardSMTP"},
    {17064, "StringID_Config_Dlg1_InfoStandardSMTP"},
    {17065, "StringID_Config_Dlg1_ErrorActiveSMTP"},
    {17066, "StringID_Config_Dlg1_ErrorDeactiveSMTP"},
    {17100, "StringID_Config_Dlg5_Column0"},
    {17101, "StringID_Config_Dlg5_Column1"},
    {17102, "StringID_Config_Dlg5_Column2"},
    {17103, "StringID_Config_Dlg5_Column3"},
    {17104, "StringID_Config_Dlg5_Column4"},
    {17105, "StringID_Config_Dlg5_Column5"},
    {17106, "StringID_Config_Dlg5_Status"},
    {17107, "StringID_Config_Dlg5_UnsafeDouble"},
    {17108, "StringID_Config_Dlg5_MaxEntries"},
    {17109, "StringID_Config_Dlg5_AskDelete"},
    {17110, "StringID_Config_Dlg5_ErrorDeleteExtern"},
    {17111, "StringID_Config_Dlg5_ErrorEditExtern"},
    {17112, "StringID_Config_Dlg5_ErrorActivateExtern"},
    {17113, "StringID_Config_Dlg5_ErrorDeactivateExtern"},
    {17114, "StringID_Config_Dlg5_Activ"},
    {17115, "StringID_Config_Dlg5_NotActiv"},
    {17300, "StringID_Config_Dlg_Tab0"},
    {17301, "StringID_Config_Dlg_Tab1"},
    {17302, "StringID_Config_Dlg_Tab2"},
    {17303, "StringID_Config_Dlg_Tab3"},
    {17304, "StringID_Config_Dlg_WarningNoMailboxes"},
    {17305, "StringID_Config_Dlg_WarningNoSMTP"},
    {17306, "StringID_Config_Dlg_WarningNoStandardSMTP"},
    {17307, "StringID_Config_Dlg_WarningMailBoxIntervalleReceiveVeryLow"},
    {17308, "StringID_Config_Dlg_WarningNoCatchAll"},
    {17309, "StringID_Config_Dlg_WarningNoPostMaster"},
    {17310, "StringID_Config_Dlg_WarningSizeRestrictionVeryLow"},
    {17311, "StringID_Config_Dlg_WarningTimeOutConnectVeryLow"},
    {17312, "StringID_Config_Dlg_WarningTimeOutTransferVeryLow"},
    {17313, "StringID_Config_Dlg_WarningAskToContinue"},
    {17315, "StringID_Config_Dlg_AskSendCrash"},
    {17316, "StringID_Config_Dlg_AskSendStat"},
    {17500, "StringID_Config_SMTP_Server"},
    {17501, "StringID_Config_SMTP_Description"},
    {17502, "StringID_Config_SMTP_Password"},
    {17503, "StringID_Config_SMTP_Username"},
    {17504, "StringID_Config_SMTP_Port"},
    {17505, "StringID_Config_POP_Description"},
    {17506, "StringID_Config_POP_Server"},
    {17507, "StringID_Config_POP_Password"},
    {17508, "StringID_Config_POP_Username"},
    {17509, "StringID_Config_POP_Port"},
    {17510, "StringID_Config_POP_Receipients"},
    {17512, "StringID_Config_POP_TestErrorConnecting"},
    {17513, "StringID_Config_POP_TestErrorLogin"},
    {17514, "StringID_Config_POP_TestErrorUIDL"},
    {17515, "StringID_Config_POP_TestOK"},
    {17516, "StringID_Config_IMAP_AskSelectFolder"},
    {17518, "StringID_Config_IMAP_TestErrorConnecting"},
    {17519, "StringID_Config_IMAP_TestErrorLogin"},
    {17520, "StringID_Config_IMAP_TestErrorListFolder"},
    {17521, "StringID_Config_IMAP_TestErrorSetFolder1"},
    {17522, "StringID_Config_IMAP_TestErrorSetFolder2"},
    {17523, "StringID_Config_IMAP_TestOK"},
    {17524, "StringID_Config_IMAP_TestErrorNoFolderFound"},
    {17525, "StringID_Config_ConfigCheckString"},
    {17526, "StringID_Config_ConfigCheckNumber"},
};
// clang-format on

// The rows of kStringIDNames that GetStringIDNameShort knows.
constexpr size_t kShortRows = 5;

// Searches the half-open range [first, last) row by row and returns the first matching row's text
// or nullptr, so an empty range, where first == last, always gives nullptr.
const char* Find(const CodeText* first, const CodeText* last, int code) {
    // The lambda captures `code` by value, and find_if stops at the first equal row.
    const CodeText* row = std::find_if(first, last, [code](const CodeText& r) { return r.code == code; });
    // `last` points one past the range and is never read, so the test compares against it and not
    // against a null pointer.
    return row == last ? nullptr : row->text;
}

// Fills the "%s" marks of `text` in order; marks without a value stay.
std::string FillMarks(std::string_view text, std::initializer_list<std::string_view> values) {
    // The result is built from pieces of `text` rather than by replacing in place, so a value that
    // itself contains "%s" is copied as it is and never filled.
    std::string result;
    // Values are used in order, one per mark.
    auto value = values.begin();
    // `pos` is the start of the part of `text` that has not been copied yet.
    size_t pos = 0;
    // `mark` is assigned inside the condition, so the search runs only while a value is left; with
    // one value for "A %s B %s", the loop stops after the first mark and the second stays.
    for (size_t mark; value != values.end() && (mark = text.find("%s", pos)) != std::string_view::npos;) {
        // Copies the text before the mark, then the value in place of the two mark characters.
        result.append(text.substr(pos, mark - pos)).append(*value++);
        // Steps past the two characters of "%s". With "V %s vom %s" and the values "1" and "2":
        // the first mark is at 2 and pos becomes 4, the next mark is at 9 and pos becomes 11, and
        // the result is "V 1 vom 2".
        pos = mark + 2;
    }
    // Copies the rest after the last filled mark, including any marks left without a value; with
    // no values at all the text comes back unchanged.
    result.append(text.substr(pos));
    return result;
}

}  // namespace

// Returns the stored text of `code`, or an empty string when the table has no row for it.
std::string GetMessageText(int code) {
    const char* text = Find(std::begin(kMessageTexts), std::end(kMessageTexts), code);
    // An unknown code stops here, before any filling.
    if (!text) return {};
    // Only the two version lines get their marks filled; every other text is returned exactly as
    // stored, whether or not it contains "%s".
    if (code == kMessageServiceVersionLine || code == kMessageConfigVersionLine) {
        // The version and its date come from recursive calls, which return their stored text
        // directly as long as their own codes are not version-line codes. A missing row gives an
        // empty value, so its mark is replaced by nothing rather than left in place.
        return FillMarks(text, {GetMessageText(kMessageVersion), GetMessageText(kMessageVersionDate)});
    }
    return text;
}

// Searches every row of the key table; a code without a row gives a fixed placeholder key, which
// LanguageClass then looks up like any other key.
std::string GetStringIDName(int code) {
    const char* key = Find(std::begin(kStringIDNames), std::end(kStringIDNames), code);
    // The found pointer, or the placeholder literal, is copied into the returned std::string.
    return key ? key : "unkown";
}

// Runs the same lookup over only the first kShortRows rows, whose codes are 5003, 15000, 16000,
// 16001 and 16002; 17525, for example, has a row but yields the placeholder here.
std::string GetStringIDNameShort(int code) {
    // The end is computed from the start and not with std::end, so kShortRows must not exceed the
    // table's row count; it is 5 and the table holds far more rows.
    const char* key = Find(std::begin(kStringIDNames), std::begin(kStringIDNames) + kShortRows, code);
    return key ? key : "unkown";
}
