// What a log entry is: its type, the word that shows the type in the logs, and how many
// entries a log ring keeps.
#pragma once

// Entry types. The service host's own lines go to the day log only.
constexpr int kLogInformation = 1;
constexpr int kLogWarning = 2;
constexpr int kLogError = 3;
constexpr int kLogServiceHost = 4;

// The type as the day log and the rings show it (LogTypeWord); the main window marks rows
// by these words.
inline constexpr char kLogWordInformation[] = "Information";
inline constexpr char kLogWordWarning[] = "Warnung";
inline constexpr char kLogWordError[] = "Fehler";
inline constexpr char kLogWordUnknown[] = "Unbekannt";

// Entries a log ring keeps: keys "0" to "499" of its section "Log".
constexpr int kLogRingSize = 500;
