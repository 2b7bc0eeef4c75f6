// The dialog program's texts in the language file, by their codes.
#pragma once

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
