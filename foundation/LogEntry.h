// What a log entry is: its type, and how many entries a log ring keeps.
#pragma once

// Entry types.
constexpr int kLogInformation = 1;
constexpr int kLogWarning = 2;
constexpr int kLogError = 3;
constexpr int kLogServiceHost = 4;

constexpr int kLogRingSize = 500;
