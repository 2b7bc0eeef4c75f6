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

// The German text of a message code; "" for a code without a text. The two version lines
// (5003, 15000) come filled with the version (5004) and its date (5005).
std::string GetMessageText(int code);

// The language-file key of a text code ("StringID_..."); "unkown" for a code without a
// key. The keys of 17006 and 17007 end in a blank.
std::string GetStringIDName(int code);

// As GetStringIDName, but knows only the version lines and the log column titles (5003,
// 15000, 16000..16002).
std::string GetStringIDNameShort(int code);
