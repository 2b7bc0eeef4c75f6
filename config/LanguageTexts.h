// The dialog program's texts in the language file, by their codes.
#pragma once

// The main window's log list: the titles of its time, type and message columns.
constexpr int kTextLogTimeColumn = 16000;
constexpr int kTextLogTypeColumn = 16001;
constexpr int kTextLogMessageColumn = 16002;

// The service control on the main window: its errors, the install question and the state line.
constexpr int kTextServiceOpenFailed = 17001;
constexpr int kTextServiceAskInstall = 17002;
constexpr int kTextServiceInstallFailed = 17003;
constexpr int kTextServiceStillNotInstalled = 17004;
constexpr int kTextServiceStartFailed = 17005;
constexpr int kTextServiceStopFailed = 17006;
constexpr int kTextServiceControlFailed = 17007;
constexpr int kTextServiceNoConnection = 17008;
constexpr int kTextServiceStopped = 17009;
constexpr int kTextServiceStartPending = 17010;
constexpr int kTextServiceStopPending = 17011;
constexpr int kTextServiceRunning = 17012;
constexpr int kTextServiceUnknown = 17016;

// The server list page: the first column titles of both lists (the others follow), the list
// cells, the delete question and the errors of the buttons.
constexpr int kTextPOPColumn0 = 17030;
constexpr int kTextSMTPColumn0 = 17038;
constexpr int kTextServerListAskDelete = 17048;
constexpr int kTextErrorDeletePOP = 17049;
constexpr int kTextErrorEditPOP = 17050;
constexpr int kTextYes = 17051;
constexpr int kTextNo = 17052;
constexpr int kTextAutomatic = 17053;
constexpr int kTextPOP = 17054;
constexpr int kTextIMAP = 17055;
constexpr int kTextServerListActive = 17056;
constexpr int kTextServerListInactive = 17057;
constexpr int kTextErrorActivatePOP = 17058;
constexpr int kTextErrorDeactivatePOP = 17059;
constexpr int kTextErrorDeleteSMTP = 17061;
constexpr int kTextErrorEditSMTP = 17062;
constexpr int kTextErrorDefaultSMTP = 17063;
constexpr int kTextInfoDefaultSMTP = 17064;
constexpr int kTextErrorActivateSMTP = 17065;
constexpr int kTextErrorDeactivateSMTP = 17066;

// The external programs page: the first column title (the others follow), the counter line,
// the question on a doubled unsafe extension, the delete question and the errors of the buttons.
constexpr int kTextExternalColumn0 = 17100;
constexpr int kTextExternalStatus = 17106;
constexpr int kTextUnsafeDouble = 17107;
constexpr int kTextExternalAskDelete = 17109;
constexpr int kTextErrorDeleteExternal = 17110;
constexpr int kTextErrorEditExternal = 17111;
constexpr int kTextErrorActivateExternal = 17112;
constexpr int kTextErrorDeactivateExternal = 17113;
constexpr int kTextExternalActive = 17114;
constexpr int kTextExternalInactive = 17115;

// The configuration dialog's tab titles.
constexpr int kTextListTab = 17300;
constexpr int kTextGeneralTab = 17301;
constexpr int kTextExternalTab = 17302;

// The warnings on OK, in the order they are told, and the question after them.
constexpr int kTextWarningNoMailboxes = 17304;
constexpr int kTextWarningNoStandardSMTP = 17306;
constexpr int kTextWarningIntervalLow = 17307;
constexpr int kTextWarningNoCatchAll = 17308;
constexpr int kTextWarningNoPostmaster = 17309;
constexpr int kTextWarningSizeLow = 17310;
constexpr int kTextWarningConnectTimeOutLow = 17311;
constexpr int kTextWarningTransferTimeOutLow = 17312;
constexpr int kTextAskToContinue = 17313;

// The SMTP server dialog: the fields' names for the checks.
constexpr int kTextSmtpServer = 17500;
constexpr int kTextSmtpDescription = 17501;
constexpr int kTextSmtpPassword = 17502;
constexpr int kTextSmtpUsername = 17503;
constexpr int kTextSmtpPort = 17504;

// The mailbox dialog: the fields' names for the checks, the folder question and the test's answers.
constexpr int kTextMailboxDescription = 17505;
constexpr int kTextMailboxServer = 17506;
constexpr int kTextMailboxPassword = 17507;
constexpr int kTextMailboxUsername = 17508;
constexpr int kTextMailboxPort = 17509;
constexpr int kTextMailboxRecipients = 17510;
constexpr int kTextPop3Connect = 17512;
constexpr int kTextPop3Login = 17513;
constexpr int kTextPop3Uidl = 17514;
constexpr int kTextPop3Ok = 17515;
constexpr int kTextAskSelectFolder = 17516;
constexpr int kTextImapConnect = 17518;
constexpr int kTextImapLogin = 17519;
constexpr int kTextImapList = 17520;
constexpr int kTextImapSelect = 17522;
constexpr int kTextImapOk = 17523;
constexpr int kTextImapNoFolder = 17524;
