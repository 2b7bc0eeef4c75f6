// The two tables of numeric codes shared by both programs: message codes to the German
// texts compiled into the programs, and text codes to the keys of the language file.
#pragma once

#include <string>

// Message codes whose texts the programs use by name.
constexpr int kMessageReturnValueActionFirst = 2010;  // 2010..2014: return-value actions 0..4
constexpr int kMessageServiceName = 5000;             // "ZorvanService"
constexpr int kMessageServiceDisplayName = 5001;
constexpr int kMessageServiceDescription = 5002;
constexpr int kMessageServiceVersionLine = 5003;
constexpr int kMessageVersion = 5004;      // "0.6320"
constexpr int kMessageVersionDate = 5005;  // "23.07.10"
constexpr int kMessageConfigVersionLine = 15000;

// Message codes of the log's notices to the postmaster (the `handleErrorType` of AddInfoToLog);
// 0 is none: a plain log line.
constexpr int kMsgNone = 0;
constexpr int kMsgServiceCrashed = 1;
// Fetching mail ("Fehler beim abrufen von Emails"). 3014 and 3016 share their text; 3014 is
// a mail on the server, 3016 a local file.
constexpr int kMsgFetchConnectFailed = 3010;
constexpr int kMsgFetchLoginFailed = 3011;
constexpr int kMsgFetchListFailed = 3012;
constexpr int kMsgFetchMailFailed = 3013;
constexpr int kMsgFetchMailDeleteFailed = 3014;
constexpr int kMsgFetchFileMoveFailed = 3015;
constexpr int kMsgFetchFileDeleteFailed = 3016;
constexpr int kMsgFetchSettingsFileFailed = 3017;
constexpr int kMsgFetchMailSaveFailed = 3018;
constexpr int kMsgFetchFileDeletedElsewhere = 3019;
constexpr int kMsgFetchMailNotRetrieved = 3020;
constexpr int kMsgFetchMailNotRetrievedIgnored = 3021;
// Sending mail ("Fehler beim senden von Emails").
constexpr int kMsgSendConnectFailed = 3030;
constexpr int kMsgSendLoginFailed = 3031;
constexpr int kMsgSendMailFailed = 3032;
constexpr int kMsgSendFileMoveFailed = 3033;
constexpr int kMsgSendFileDeleteFailed = 3034;
constexpr int kMsgSendSettingsFileFailed = 3035;
constexpr int kMsgSendDataFileFailed = 3036;
constexpr int kMsgSendMailBuildFailed = 3037;
constexpr int kMsgSendNoRecipients = 3038;
constexpr int kMsgSendNoValidSmtpServer = 3039;
constexpr int kMsgSendErrorLimitReached = 3040;
// Processing mail ("Fehler beim verarbeiten von Emails").
constexpr int kMsgProcessNoRecipient = 3050;
constexpr int kMsgProcessFileMoveFailed = 3051;
constexpr int kMsgProcessFileDeleteFailed = 3052;
constexpr int kMsgProcessSettingsFileFailed = 3053;
constexpr int kMsgProcessDataFileFailed = 3054;
constexpr int kMsgProcessFileCopyFailed = 3055;
constexpr int kMsgProcessMovedToBadMail = 3056;
constexpr int kMsgProcessAddressCheckFailed = 3057;
// Starting up ("Fehler beim initialisieren des Programmes").
constexpr int kMsgInitConfigNotLoaded = 3071;
constexpr int kMsgInitConfigFileFailed = 3072;
constexpr int kMsgInitFoldersFailed = 3073;
// Everything else, each after its text.
constexpr int kMsgServiceAccessFailed = 3090;
constexpr int kMsgFileSearchSettingsFileFailed = 3110;
constexpr int kMsgAttachmentAccessFailed = 3130;
constexpr int kMsgCompressFailed = 3140;
constexpr int kMsgExternProgramStartFailed = 3150;
constexpr int kMsgExternProgramReportedError = 3151;
constexpr int kMsgExternProgramFileDeleteFailed = 3152;
constexpr int kMsgStartNoMailboxes = 3160;
constexpr int kMsgStartNoSmtpServers = 3161;
constexpr int kMsgDebugInfoFileNotCreated = 3170;
constexpr int kMsgDebugInfoFileAccessFailed = 3171;
constexpr int kMsgDebugSessionFileNotCreated = 3172;
constexpr int kMsgDebugSessionFileAccessFailed = 3173;
constexpr int kMsgSmtpSslWithoutLogin = 3180;
constexpr int kMsgNewVersionAvailable = 3500;

// The German text of a message code; "" for a code without a text. The two version lines
// (5003, 15000) come filled with the version (5004) and its date (5005).
std::string GetMessageText(int code);

// The language-file key of a text code ("StringID_..."); "unkown" for a code without a
// key. The keys of 17006 and 17007 end in a blank.
std::string GetStringIDName(int code);

// As GetStringIDName, but knows only the version lines and the log column titles (5003,
// 15000, 16000..16002).
std::string GetStringIDNameShort(int code);
