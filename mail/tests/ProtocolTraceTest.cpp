/*
 * Checks the text of the protocol trace. DebugLogClass stamps each line, indents continuation
 * lines, cuts overlong lines and saves even over a read-only file. ClientTrace wraps it per
 * protocol kind: once enabled it records connects, sends, receives and errors, hides passwords and
 * masked sends, skips peeked reads and caps chunks. Inside a body limit it stops recording after
 * its budget is spent. Stamps become "T" before comparing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "mail/DebugLogClass.h"
#include "mail/TracedClients.h"
#include "testsupport/TempDir.h"

namespace {

std::string WithoutTimes(const std::string& trace) {
    // Replaces every stamp of the form dd.dd.dddd hh:mm:ss with "T", so the expectations below
    // hold at any time of day.
    return std::regex_replace(trace, std::regex("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d"), "T");
}

TEST(ProtocolTrace, LineLayoutAndIndentedContinuations) {
    DebugLogClass log;
    log.AddTraceLine("Send:", "  EHLO localhost\r\n", ' ', true);
    log.AddTraceLine("Recv:", "250-first\r\n250 second", ' ', true);
    log.AddInformation("level line");
    log.AddLine(std::string(5000, 'x') + "\r\n");
    const std::string text = WithoutTimes(log.Text());
    // Leading blanks of the sent text are dropped and the closing CRLF becomes " \r\n". The
    // continuation after the inner CRLF is indented by 26 blanks, the width of the prefix: 19 for
    // the stamp, 1 blank, 5 for "Recv:" and 1 blank.
    EXPECT_EQ(text.substr(0, text.find("T\tInformation")),
              "T Send: EHLO localhost \r\n"
              "T Recv: 250-first\r\n" +
                  std::string(26, ' ') + "250 second \r\n");
    EXPECT_NE(text.find("T\tInformation\tlevel line\t\r\n"), std::string::npos);
    // The 5000-byte line keeps 4096 bytes followed by "...[cut]".
    EXPECT_NE(text.find(std::string(4096, 'x') + "...[cut]\r\n"), std::string::npos);
}

TEST(ProtocolTrace, SaveReplacesAReadOnlyFile) {
    TempDir dir;
    const std::string file = dir / "260101 120000 1 POP.debug";
    WriteFile(file, "old");
    // Read-only permissions must not stop SaveToFile, which returns an empty text on success and
    // keeps none of the old content.
    chmod(file.c_str(), 0444);
    DebugLogClass log;
    log.AddTraceLine("Acti:", "Connect x:1", ' ', true);
    EXPECT_EQ(log.SaveToFile(file), "");
    EXPECT_EQ(WithoutTimes(ReadFile(file)), "T Acti: Connect x:1 \r\n");
}

TEST(ProtocolTrace, WhatEachClientKindRecords) {
    ClientTrace pop(ClientTrace::Kind::Pop3);
    pop.Enable();
    pop.Connecting("mail.example.org", 995, 1);
    pop.Sent("PASS geheim\r\n", 13);  // never shown, whatever the login's outcome
    pop.Received("+OK\r\n", 5, platform::kRecvLine);
    pop.Received("+OK peeked\r\n", 12, platform::kRecvPeek);
    std::string block(300, 'a');
    pop.Received(block.data(), 300, platform::kRecvLine);  // no budget: 255 shown, no marker
    pop.BeginBodyLimit();
    // Inside the body limit the chunk that exhausts the budget ends with "... buffer cut", and the
    // next receive is left out entirely.
    pop.Received(block.data(), 200, platform::kRecvLine);
    pop.Received(block.data(), 100, platform::kRecvLine);  // uses up the 256
    pop.Received("not traced\r\n", 12, platform::kRecvLine);
    pop.EndBodyLimit();
    pop.Disconnecting();
    const std::string popTrace = WithoutTimes(pop.Log()->Text());
    EXPECT_EQ(popTrace,
              "T Acti: Connect mail.example.org:995 (SSL) \r\n"
              "T Send: PASS [Password] \r\n"
              "T Recv: +OK \r\n"
              "T Recv: " +
                  std::string(255, 'a') +
                  " \r\n"
                  "T Recv: " +
                  std::string(199, 'a') +
                  " \r\n"
                  "T Recv: " +
                  std::string(99, 'a') +
                  "... buffer cut \r\n"
                  "T Acti: Disconnect \r\n");

    ClientTrace smtp(ClientTrace::Kind::Smtp);
    smtp.Enable();
    smtp.BeginMasking();
    smtp.Sent("AUTH LOGIN\r\n", 12);
    // The AUTH LOGIN line stays readable, while the line sent after it within the masking shows
    // only asterisks.
    smtp.Sent("dXNlcg==\r\n", 10);
    smtp.EndMasking();
    smtp.Sent(block.data(), 300);
    smtp.SecurityError("certificate verify failed");
    EXPECT_EQ(WithoutTimes(smtp.Log()->Text()),
              "T Send: AUTH LOGIN \r\n"
              "T Send: ********** \r\n"
              "T Send: " +
                  std::string(255, 'a') +
                  "... buffer cut \r\n"
                  "T Err : certificate verify failed \r\n");

    ClientTrace none(ClientTrace::Kind::Pop3);  // no trace enabled: nothing at all
    none.Sent("x", 1);
    none.SecurityError("e");
    // Without Enable no log is created, and SaveToFile writes nothing and reports no error even
    // for a path that cannot exist.
    EXPECT_EQ(none.Log(), nullptr);
    EXPECT_EQ(none.SaveToFile("/nonexistent/folder/file"), "");
}

}  // namespace
