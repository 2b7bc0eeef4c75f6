// The POP3 mailbox connection against a small fake POP3 server on 127.0.0.1, and what the
// POP3 and SMTP client subclasses write into their protocol traces.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the heap figure comes from the sanitizer's own allocation count;
// otherwise it comes from glibc's mallinfo2 in <malloc.h>.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "mail/MailClasses_POP.h"
#include "mail/TracedClients.h"
#include "testsupport/FakeServer.h"
#include "testsupport/TempDir.h"

using namespace testsupport;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Replaces each time stamp of the form two digits, dot, two digits, dot, four digits, blank and
// hh:mm:ss with "T". Trace lines then compare as "T Send: QUIT \r\n" whatever the clock said.
std::string WithoutTimes(const std::string& trace) {
    return std::regex_replace(trace, std::regex("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d"), "T");
}

// The trace as written to its file, times replaced by "T".
std::string SavedTrace(MailClasses_POP& pop) {
    // Saving must succeed, and the file is read back with its times replaced, so these tests check
    // the file form of the trace rather than the log in memory.
    TempDir dir;
    const std::string file = dir / "trace.debug";
    EXPECT_EQ(pop.SaveDebugLogToFile(file), "");
    return WithoutTimes(ReadFile(file));
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- a fake POP3 server -------------------------------------------------------------------

struct Message {
    std::string uid;
    std::string text;
};

// The settings that steer FakePop3: the messages, numbered from 1 in order; the password PASS must
// match; and the replies or silences of UIDL, STLS, QUIT, RETR and TOP.
struct Mailbox {
    std::vector<Message> messages;
    std::string password = "geheim";
    // The lines of the UIDL listing; empty: from the messages. A final kClose cuts the
    // listing off there.
    std::string uidl;
    std::string stlsReply = "-ERR STLS not available\r\n";
    // The reply to QUIT; kClose or kSilent alone: none.
    std::string quitReply = "+OK bye\r\n";
    bool silentOnRetr = false;
    // When set, TOP answers with this many bytes of header lines and no end.
    size_t endlessTop = 0;
};

// A multi-line response body: dot-stuffed, ended by ".".
std::string Stuffed(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n';
    }
    return out + ".\r\n";
}

// Holds its mailbox and the commands received; the server's lambda calls Serve for the connection.
// server_ comes last among the fields, so mailbox_ and commands_ exist before Serve can run.
class FakePop3 {
  public:
    explicit FakePop3(Mailbox mailbox)
        : mailbox_(std::move(mailbox)), server_([this](int fd) { Serve(fd); }) {}
    int Port() const { return server_.Port(); }
    // Every command the client sent; waits until the session has ended.
    const Lines& Commands() {
        server_.Join();
        return commands_;
    }

  private:
    // Greets, then reads one command line at a time until Line returns nothing, recording each
    // line with its CRLF.
    void Serve(int fd) {
        Peer peer(fd);
        peer.Send("+OK POP3 ready\r\n");
        for (;;) {
            const std::string line = peer.Line();
            if (line.empty()) break;
            commands_.push_back(line);
            // The command loses its line end. The verb is the text up to the first blank and the
            // argument is all after it, so a password with blanks such as "Ge-heim 42" is compared
            // whole.
            const std::string command = line.substr(0, line.find_last_not_of("\r\n") + 1);
            const std::string verb = command.substr(0, command.find(' '));
            const std::string argument = command.size() > verb.size() ? command.substr(verb.size() + 1) : "";
            // strtol gives 0 for an argument that is no number. message stays null for 0, -1 or
            // any number beyond the mailbox, so LIST, TOP, RETR and DELE with it fall through to
            // "-ERR no such message".
            const long number = std::strtol(argument.c_str(), nullptr, 10);
            const Message* message = number >= 1 && static_cast<size_t>(number) <= mailbox_.messages.size()
                                         ? &mailbox_.messages[static_cast<size_t>(number) - 1]
                                         : nullptr;
            // USER is accepted whatever the name; only PASS decides the login.
            if (verb == "USER") {
                peer.Send("+OK\r\n");
            } else if (verb == "PASS") {
                peer.Send(argument == mailbox_.password ? "+OK logged in\r\n"
                                                        : "-ERR [AUTH] Authentication failed.\r\n");
            } else if (verb == "STLS") {
                peer.Send(mailbox_.stlsReply);
            } else if (verb == "UIDL") {
                std::string listing = mailbox_.uidl;
                if (listing.empty()) {
                    for (size_t i = 0; i < mailbox_.messages.size(); ++i) {
                        listing += std::to_string(i + 1) + " " + mailbox_.messages[i].uid + "\r\n";
                    }
                }
                // A listing ending in kClose is sent without that byte and without the closing
                // ".", and the session ends there, so the client sees a listing cut off.
                if (!listing.empty() && listing.back() == kClose) {
                    listing.pop_back();
                    peer.Send("+OK\r\n" + listing);
                    return;
                }
                peer.Send("+OK\r\n" + listing + ".\r\n");
            } else if (verb == "LIST" && message) {
                peer.Send("+OK " + argument + " " + std::to_string(message->text.size()) + "\r\n");
            } else if (verb == "TOP" && mailbox_.endlessTop > 0) {
                const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
                bool sent = peer.Send("+OK\r\n");
                for (size_t n = 0; sent && n < mailbox_.endlessTop; n += filler.size())
                    sent = peer.Send(filler);
            } else if (verb == "TOP" && message) {
                // The header runs through the blank line that ends it; a message without one is
                // sent whole.
                const size_t blank = message->text.find("\r\n\r\n");
                const std::string header =
                    blank == std::string::npos ? message->text : message->text.substr(0, blank + 4);
                peer.Send("+OK\r\n" + Stuffed(header));
            } else if (verb == "RETR" && message) {
                // With silentOnRetr set, RETR gets no reply at all, and the loop waits for the
                // next line.
                if (mailbox_.silentOnRetr) continue;
                peer.Send("+OK " + std::to_string(message->text.size()) + " octets\r\n" +
                          Stuffed(message->text));
            } else if (verb == "DELE" && message) {
                // DELE only acknowledges: the message stays, so later commands still find it by
                // its number.
                peer.Send("+OK deleted\r\n");
            } else if (verb == "QUIT") {
                // kClose ends the session without a reply. kSilent sends nothing and keeps
                // reading, so the client must give up on its own. Any other text is sent, and the
                // session ends.
                if (mailbox_.quitReply == std::string(1, kClose)) return;
                if (mailbox_.quitReply != std::string(1, kSilent)) {
                    peer.Send(mailbox_.quitReply);
                    return;
                }
            } else {
                peer.Send("-ERR no such message\r\n");
            }
        }
    }

    Mailbox mailbox_;
    Lines commands_;
    FakeServer server_;
};

// The text the connection gives when connecting or logging in fails, with the reason in
// parentheses after host and port.
std::string ConnectFailure(int port, const std::string& reason) {
    return "Fehler beim verbinden zu \"127.0.0.1\" auf Port " + std::to_string(port) + " (" + reason + ")";
}

// ---- connect and login --------------------------------------------------------------------

TEST(MailClassesPop, ParametersAreCheckedBeforeAnythingIsSent) {
    // After each refused call, nothing may be waiting at the listener: Accept with no wait must
    // find no connection, which shows the parameters were checked before connecting.
    Listener listener;
    struct Case {
        std::string host;
        int port;  // 0: the listener's
        std::string user;
        const char* expected;
    };
    // Blank-only host and user count as empty, and ports -1 and 70000 lie outside 0 to 65535.
    const Case cases[] = {
        {"", 0, "anna", "Empty hostname"},         {"   ", 0, "anna", "Empty hostname"},
        {"127.0.0.1", -1, "anna", "Invalid port"}, {"127.0.0.1", 70000, "anna", "Invalid port"},
        {"127.0.0.1", 0, "", "Empty Username"},    {"127.0.0.1", 0, "   ", "Empty Username"},
    };
    for (const Case& c : cases) {
        MailClasses_POP pop;
        pop.SetTimeouts(3, 1);
        const int port = c.port == 0 ? listener.Port() : c.port;
        EXPECT_EQ(pop.ConnectPOP3Account(c.host, port, c.user, "geheim", 0), c.expected)
            << "\"" << c.host << "\" " << port << " \"" << c.user << "\"";
        const int accepted = listener.Accept(0ms);
        EXPECT_LT(accepted, 0) << c.expected;
        // A connection accepted anyway is closed, so it does not carry over into the next case.
        if (accepted >= 0) close(accepted);
    }
}

TEST(MailClassesPop, LoginAndItsTraceNeverShowThePassword) {
    struct Case {
        const char* what;
        std::string password;        // given
        std::string serverPassword;  // expected by the server
        bool accepted;
    };
    const Case cases[] = {
        {"accepted", "Ge-heim 42", "Ge-heim 42", true},
        {"wrong password", "Fa-lsch 17", "Ge-heim 42", false},
        {"empty password", "", "", true},
    };
    for (const Case& c : cases) {
        Mailbox mailbox;
        mailbox.password = c.serverPassword;
        FakePop3 server(mailbox);
        MailClasses_POP pop;
        pop.SetTimeouts(3, 1);
        // Blanks around host and user are not part of them.
        const std::string result =
            pop.ConnectPOP3Account("  127.0.0.1  ", server.Port(), " anna ", c.password, 0);
        // A wrong password gives the PASS failure with the server's line; the two other cases
        // connect.
        EXPECT_EQ(result, c.accepted ? ""
                                     : ConnectFailure(server.Port(),
                                                      "The PASS command failed. Server: -ERR "
                                                      "[AUTH] Authentication failed."))
            << c.what;
        EXPECT_EQ(pop.Disconnect(), "") << c.what;
        // USER goes out trimmed, and PASS goes out with the password as given, even an empty or
        // wrong one. QUIT follows in every case, and Disconnect still returns "".
        const Lines expected = {"USER anna\r\n", "PASS " + c.password + "\r\n", "QUIT\r\n"};
        EXPECT_EQ(server.Commands(), expected) << c.what;

        const std::string trace = SavedTrace(pop);
        const std::string port = std::to_string(server.Port());
        // Every trace line ends with a blank before CRLF, and the PASS line shows "[Password]" in
        // place of the text.
        EXPECT_TRUE(Has(trace, "T Acti: Connect 127.0.0.1:" + port +
                                   " \r\n"
                                   "T Recv: +OK POP3 ready \r\n"
                                   "T Send: USER anna \r\n"
                                   "T Recv: +OK \r\n"
                                   "T Send: PASS [Password] \r\n"))
            << c.what << ":\n"
            << trace;
        EXPECT_TRUE(Has(trace, "T Send: QUIT \r\n")) << c.what;
        // An empty password would be found in any trace, so it is not searched for.
        if (!c.password.empty()) {
            EXPECT_FALSE(Has(trace, c.password)) << c.what << ":\n" << trace;
        }
        // The mask must appear once, not twice in a row.
        EXPECT_FALSE(Has(trace, "[Password][Password]")) << c.what << ":\n" << trace;
    }
}

TEST(MailClassesPop, SecurityFailuresNameTheirCauseAndShowTheExchange) {
    {
        // Mode 2 against a server that refuses STLS: the refusal, in clear in the trace.
        FakePop3 server(Mailbox{});
        MailClasses_POP pop;
        pop.SetTimeouts(3, 1);
        // Mode 2 asks for STLS right after the greeting; the refusal ends the connect, with the
        // server's line in the error.
        EXPECT_EQ(pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 2),
                  ConnectFailure(server.Port(),
                                 "TLS not supported by the POP3 server. Server: -ERR STLS not available"));
        // A connection that could not be set up is closed at once, without QUIT.
        EXPECT_EQ(server.Commands(), (Lines{"STLS\r\n"}));
        const std::string trace = SavedTrace(pop);
        // The connect entry ends in "(TLS)", and the plain exchange up to the refusal is kept in
        // the trace.
        EXPECT_TRUE(Has(trace,
                        "(TLS) \r\nT Recv: +OK POP3 ready \r\n"
                        "T Send: STLS \r\n"
                        "T Recv: -ERR STLS not available \r\n"))
            << trace;
    }
    {
        // Mode 1 against a plain server: the TLS failure with its reason, not a time-out.
        FakeServer server([](int fd) { SendAll(fd, "+OK POP3 ready\r\n"); });
        MailClasses_POP pop;
        pop.SetTimeouts(3, 1);
        const std::string result = pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 1);
        const std::string prefix = ConnectFailure(server.Port(), "");
        // ConnectFailure with an empty reason ends in "()". Dropping the last ")" leaves the
        // prefix up to the opening parenthesis, after which the reason may vary.
        EXPECT_TRUE(result.starts_with(prefix.substr(0, prefix.size() - 1))) << result;
        // The test accepts either of two texts, both naming a TLS failure rather than a time-out.
        EXPECT_TRUE(Has(result, "The TLS handshake failed. (") ||
                    Has(result, platform::KitErrorString(platform::kKitPlainDataBeforeTls)))
            << result;
        const std::string trace = SavedTrace(pop);
        EXPECT_TRUE(Has(trace, "(SSL) \r\n")) << trace;
        EXPECT_TRUE(Has(trace, "T Err : ")) << trace;
        // The failure comes before the login, so no USER is sent.
        EXPECT_FALSE(Has(trace, "Send: USER")) << trace;
    }
}

// ---- the mailbox by ID ------------------------------------------------------------------

TEST(MailClassesPop, MessagesByIdAndIdsTheServerDoesNotList) {
    // 8 + 25,000 + 2 = 25,010 bytes, far longer than one piece of a header line.
    const std::string longLine = "X-Long: " + std::string(25000, 'x') + "\r\n";
    Mailbox mailbox;
    // Message B holds a NUL and a line starting with '.', which FakePop3 dot-stuffs; message C
    // holds the long header line.
    mailbox.messages = {
        {"uid-a", "Subject: A\r\n\r\nbody a\r\n"},
        {"uid-b", std::string("Subject: B\r\n\r\nline with ") + '\0' + " nul\r\n.dot line\r\n"},
        {"uid-c", "Subject: C\r\n" + longLine + "\r\nbody c\r\n"},
    };
    FakePop3 server(mailbox);
    MailClasses_POP pop;
    pop.SetTimeouts(3, 1);
    ASSERT_EQ(pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    ASSERT_EQ(pop.ListMails(), "");
    CStringListEasy ids;
    pop.GetMailIDs(ids);
    EXPECT_EQ(ids.Items(), (Lines{"uid-a", "uid-b", "uid-c"}));
    EXPECT_EQ(pop.GetMailCount(), 3);
    // UIDs compare with case here, so "UID-B" is not found.
    EXPECT_EQ(pop.GetMessageNumber("uid-b"), 2);
    EXPECT_EQ(pop.GetMessageNumber("UID-B"), -1);
    EXPECT_EQ(pop.GetUIDByIndex(0), "uid-a");
    EXPECT_EQ(pop.GetUIDByIndex(3), "");

    std::string text;
    EXPECT_EQ(pop.GetMailByID("uid-b", text), "");
    // The NUL arrives as '~', and the stuffed dot is removed again.
    EXPECT_EQ(text, "Subject: B\r\n\r\nline with ~ nul\r\n.dot line\r\n");

    // A header line beyond 10238 characters comes in pieces, each ended by "\r\n".
    std::string header;
    EXPECT_EQ(pop.GetMailHeaderByID("uid-c", header), "");
    // The 25,010-byte line comes as pieces of 10,238, 10,238 and 4,534 bytes. The first two pieces
    // get a CRLF of their own; the third already ends with the line's CRLF, and the header's
    // closing blank line follows.
    EXPECT_EQ(header, "Subject: C\r\n" + longLine.substr(0, 10238) + "\r\n" + longLine.substr(10238, 10238) +
                          "\r\n" + longLine.substr(20476) + "\r\n");
    EXPECT_EQ(pop.GetMailHeaderByID("uid-a", header), "");
    EXPECT_EQ(header, "Subject: A\r\n\r\n");

    long long size = 0;
    // The size is asked with LIST once per session; the second call sends no command, as the
    // expected list shows.
    EXPECT_EQ(pop.GetMailSizeByID("uid-a", size), "");
    EXPECT_EQ(size, static_cast<long long>(mailbox.messages[0].text.size()));
    size = 0;  // asked once per session
    EXPECT_EQ(pop.GetMailSizeByID("uid-a", size), "");
    EXPECT_EQ(size, static_cast<long long>(mailbox.messages[0].text.size()));

    // An ID the list does not hold: the command goes out with -1 and the refusal comes back.
    const std::string refused =
        platform::KitErrorString(platform::kKitCommandRefused) + std::string(" Server: -ERR no such message");
    header = "x";
    text = "x";
    EXPECT_EQ(pop.GetMailHeaderByID("gone", header), refused);
    EXPECT_EQ(header, "");
    EXPECT_EQ(pop.GetMailByID("gone", text), refused);
    EXPECT_EQ(text, "");
    EXPECT_EQ(pop.DeleteMailByID("gone"), refused);
    EXPECT_EQ(pop.GetMailSizeByID("gone", size), refused);
    EXPECT_EQ(size, -1);

    // After a deletion the size is no longer held, so the next call sends LIST 1 again.
    EXPECT_EQ(pop.DeleteMailByID("uid-a"), "");
    pop.GetMailSizeByID("uid-a", size);  // deleted: asked again
    EXPECT_EQ(pop.Disconnect(), "");
    // A second Disconnect sends nothing and still returns "".
    EXPECT_EQ(pop.Disconnect(), "");  // nothing left to close
    // GetMailByID asks LIST before RETR, and each header is a TOP with 0 lines. A refused LIST for
    // the unknown ID is not followed by RETR, and a failed size lookup is asked again.
    EXPECT_EQ(server.Commands(),
              (Lines{"USER anna\r\n", "PASS geheim\r\n", "UIDL\r\n", "LIST 2\r\n", "RETR 2\r\n",
                     "TOP 3 0\r\n", "TOP 1 0\r\n", "LIST 1\r\n", "TOP -1 0\r\n", "LIST -1\r\n", "DELE -1\r\n",
                     "LIST -1\r\n", "DELE 1\r\n", "LIST 1\r\n", "QUIT\r\n"}));
}

TEST(MailClassesPop, HeaderWithoutEndIsCappedAndAnError) {
    Mailbox mailbox;
    mailbox.messages = {{"uid-a", "a\r\n"}};
    // 24 << 20 is 25,165,824 bytes of filler for a header that never ends.
    mailbox.endlessTop = 24 << 20;
    FakePop3 server(mailbox);
    MailClasses_POP pop;
    pop.SetTimeouts(3, 1);
    ASSERT_EQ(pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    ASSERT_EQ(pop.ListMails(), "");
    std::string header;
    // The header is refused as too large and the string is left empty. Its capacity below 16 MiB
    // shows the reading stopped well before the whole filler was stored.
    EXPECT_EQ(pop.GetMailHeaderByID("uid-a", header), platform::KitErrorString(platform::kKitTooLarge));
    EXPECT_EQ(header, "");
    EXPECT_LT(header.capacity(), size_t{16} << 20);
    // The rest of the header is still on its way: the session ends without DELE or QUIT.
    EXPECT_FALSE(pop.Client().IsConnected());
    // With the connection gone, deleting gives not-connected and Disconnect has nothing to send,
    // so TOP stays the last command.
    EXPECT_EQ(pop.DeleteMailByID("uid-a"), platform::KitErrorString(platform::kKitNotConnected));
    EXPECT_EQ(pop.Disconnect(), "");
    EXPECT_EQ(server.Commands().back(), "TOP 1 0\r\n");
}

TEST(MailClassesPop, UidListingsOutOfOrderWithGapsOrCutOff) {
    struct Case {
        const char* what;
        std::string uidl;
        const char* expected;
        Lines ids;
    };
    // The text a cut-off listing gives; in that case no IDs are listed at all.
    const std::string cut = platform::KitErrorString(platform::kKitTransferIncomplete);
    // Out-of-order lines are sorted by number, and the line with 4,000,000,000 is dropped while
    // uid-b keeps number 2. UIDs of 71 characters, of 5000, with control characters or a NUL, and
    // empty ones are each left out on their own while the listing goes on. The control-character
    // case also repeats number 2 with another faulty UID, with the same result.
    const Case cases[] = {
        {"out of order", "2 uid-b\r\n3 uid-c\r\n1 uid-a\r\n", "", {"uid-a", "uid-b", "uid-c"}},
        // Message 3 must never be addressed as number 2: the list ends at the gap.
        {"with a gap", "1 uid-a\r\n3 uid-c\r\n", "", {"uid-a"}},
        {"a hostile number", "1 uid-a\r\n4000000000 uid-x\r\n2 uid-b\r\n", "", {"uid-a", "uid-b"}},
        {"cut off", std::string("1 uid-a\r\n2 uid-b\r\n") + kClose, cut.c_str(), {}},
        // A faulty UID leaves out its message only: message 3 keeps its number.
        {"a UID of 71 characters",
         "1 uid-a\r\n2 " + std::string(71, 'u') + "\r\n3 uid-c\r\n",
         "",
         {"uid-a", "uid-c"}},
        {"a line beyond the cap",
         "1 uid-a\r\n2 " + std::string(5000, 'u') + "\r\n3 uid-c\r\n",
         "",
         {"uid-a", "uid-c"}},
        {"control characters", "1 uid-a\r\n2 uid\x1b[2J\r\n3 uid-c\r\n2 u\0id\r\n"s, "", {"uid-a", "uid-c"}},
        {"an empty UID", "1 uid-a\r\n2 \r\n3 uid-c\r\n", "", {"uid-a", "uid-c"}},
    };
    // Every case uses the same three messages; only the UIDL lines differ.
    for (const Case& c : cases) {
        Mailbox mailbox;
        mailbox.messages = {{"uid-a", "a\r\n"}, {"uid-b", "b\r\n"}, {"uid-c", "c\r\n"}};
        mailbox.uidl = c.uidl;
        FakePop3 server(mailbox);
        MailClasses_POP pop;
        pop.SetTimeouts(3, 1);
        ASSERT_EQ(pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 0), "") << c.what;
        EXPECT_EQ(pop.ListMails(), c.expected) << c.what;
        CStringListEasy ids;
        pop.GetMailIDs(ids);
        EXPECT_EQ(ids.Items(), c.ids) << c.what;
        // This block runs only for the cases that leave out message 2 and keep uid-c. The count
        // stays 3, index 1 has an empty UID, and uid-c keeps number 3 and is fetched by it.
        if (c.ids.size() == 2 && c.ids.back() == "uid-c") {
            EXPECT_EQ(pop.GetMailCount(), 3) << c.what;
            EXPECT_EQ(pop.GetUIDByIndex(1), "") << c.what;
            EXPECT_EQ(pop.GetMessageNumber("uid-c"), 3) << c.what;
            // An empty UID never matches, even where a slot is empty.
            EXPECT_EQ(pop.GetMessageNumber(""), -1) << c.what;
            std::string text;
            EXPECT_EQ(pop.GetMailByID("uid-c", text), "") << c.what;
            EXPECT_EQ(text, "c\r\n") << c.what;
        }
    }

    // An empty mailbox lists "+OK" and "." alone, which gives neither an error nor a message.
    FakePop3 server(Mailbox{});
    MailClasses_POP pop;
    pop.SetTimeouts(3, 1);
    ASSERT_EQ(pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    EXPECT_EQ(pop.ListMails(), "");
    EXPECT_EQ(pop.GetMailCount(), 0);
}

// The bytes the heap holds for the program now (freed ones not counted).
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks is glibc's total of bytes in allocated blocks.
    return mallinfo2().uordblks;
#endif
}

// A listing of the longest UIDs the standard allows is held compactly: what a mailbox of a
// million messages lists stays within tens of MB, client and mail layer together.
TEST(MailClassesPop, AUidListingIsHeldCompactly) {
    constexpr int kMessages = 100'000;
    std::string listing = "+OK\r\n";
    for (int n = 1; n <= kMessages; ++n) {
        const std::string number = std::to_string(n);
        // Each UID is padded with 'u' to exactly 70 characters and ends in its number; n = 54321
        // gives 65 'u' followed by "54321".
        listing += number + " " + std::string(70 - number.size(), 'u') + number + "\r\n";
    }
    // The scripted replies, in order: greeting, USER, PASS, UIDL with the listing and its end
    // marker, and QUIT.
    Dialogue server("+OK ready\r\n", {"+OK\r\n", "+OK\r\n", listing + ".\r\n", "+OK bye\r\n"});
    MailClasses_POP pop;
    pop.SetTimeouts(3, 5);
    pop.SetSessionTrace(false);
    ASSERT_EQ(pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    // The test's own listing text is dropped before the baseline, so only what the client keeps
    // afterwards is counted.
    listing.clear();
    listing.shrink_to_fit();
    const size_t before = HeapInUse();
    ASSERT_EQ(pop.ListMails(), "");
    const size_t held = HeapInUse() - before;
    EXPECT_EQ(pop.GetMailCount(), kMessages);
    // 654,321 lies beyond the 100,000 messages, so that UID is not listed.
    EXPECT_EQ(pop.GetMessageNumber(std::string(64, 'u') + "654321"), -1);
    EXPECT_EQ(pop.GetMessageNumber(std::string(65, 'u') + "54321"), 54321);
    EXPECT_EQ(pop.GetUIDByIndex(kMessages - 1), std::string(64, 'u') + "100000");
    // 70 bytes of UID each, and little beside them.
    EXPECT_LT(held / kMessages, 100u) << held << " bytes held";
    EXPECT_EQ(pop.Disconnect(), "");
}

TEST(MailClassesPop, TraceShowsOnlyTheStartOfABody) {
    std::string body;
    // 40 lines numbered 10 to 49, each with two digits and so of equal length.
    for (int i = 10; i < 50; ++i) body += "body line " + std::to_string(i) + " of the message text\r\n";
    Mailbox mailbox;
    mailbox.messages = {{"uid-a", "Subject: long\r\n\r\n" + body}};
    FakePop3 server(mailbox);
    MailClasses_POP pop;
    pop.SetTimeouts(3, 1);
    ASSERT_EQ(pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    ASSERT_EQ(pop.ListMails(), "");
    std::string text;
    ASSERT_EQ(pop.GetMailByID("uid-a", text), "");
    EXPECT_EQ(text, mailbox.messages[0].text);
    EXPECT_EQ(pop.Disconnect(), "");
    const std::string trace = SavedTrace(pop);
    EXPECT_TRUE(Has(trace, "Subject: long")) << trace;
    EXPECT_TRUE(Has(trace, "... buffer cut")) << trace;
    EXPECT_FALSE(Has(trace, "body line 30")) << trace;
    EXPECT_TRUE(Has(trace, "T Send: QUIT \r\nT Recv: +OK bye \r\n"))
        << trace;  // the limit ended with the body
}

TEST(MailClassesPop, DisconnectTellsWhetherQuitWasConfirmed) {
    struct Case {
        const char* what;
        std::string quitReply;
        std::string expected;
    };
    // Each QUIT outcome has its own result. Confirmed gives "", a refusal gives the server's line,
    // and a closed connection or a missing reply gives its own kit error.
    const Case cases[] = {
        {"confirmed", "+OK bye\r\n", ""},
        {"refused", "-ERR some messages not deleted\r\n",
         platform::KitErrorString(platform::kKitCommandRefused) +
             std::string(" Server: -ERR some messages not deleted")},
        {"closed", std::string(1, kClose), platform::KitErrorString(platform::kKitConnectionClosed)},
        {"no reply", std::string(1, kSilent), platform::KitErrorString(platform::kKitTimedOut)},
    };
    for (const Case& c : cases) {
        Mailbox mailbox;
        mailbox.quitReply = c.quitReply;
        FakePop3 server(mailbox);
        MailClasses_POP pop;
        pop.SetTimeouts(3, 1);
        ASSERT_EQ(pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 0), "") << c.what;
        const auto start = Clock::now();
        EXPECT_EQ(pop.Disconnect(), c.expected) << c.what;
        // Even without a reply, Disconnect must return within 3 seconds and leave the client
        // disconnected.
        EXPECT_LT(SecondsSince(start), 3.0) << c.what;
        EXPECT_FALSE(pop.Client().IsConnected()) << c.what;
    }
}

TEST(MailClassesPop, StopFlagEndsADownloadThatHangs) {
    Mailbox mailbox;
    mailbox.messages = {{"uid-a", "a\r\n"}};
    // The server never answers RETR, so only the stop flag can end the fetch before the time-outs
    // set below.
    mailbox.silentOnRetr = true;
    FakePop3 server(mailbox);
    std::atomic<int> stop{0};
    MailClasses_POP pop;
    pop.SetTimeouts(3, 10);
    pop.SetAbortFlag(&stop);
    ASSERT_EQ(pop.ConnectPOP3Account("127.0.0.1", server.Port(), "anna", "geheim", 0), "");
    ASSERT_EQ(pop.ListMails(), "");
    // Sets the flag after 200 ms, while GetMailByID is waiting for the reply.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = 1;
    });
    const auto start = Clock::now();
    std::string text;
    EXPECT_EQ(pop.GetMailByID("uid-a", text), platform::KitErrorString(platform::kKitAborted));
    stopper.join();
    // The fetch must end in under 2 seconds, with the abort error and no text.
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(text, "");
}

// ---- the SMTP client's trace --------------------------------------------------------------

// The texts of the trace's "Send:" lines.
Lines SentInTrace(const std::string& trace) {
    Lines sent;
    // '.' in ECMAScript matches neither CR nor LF, so each match stays within one line. It
    // captures the text between "T Send: " and the blank before CRLF.
    const std::regex line("T Send: (.*) \r\n");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), line); it != std::sregex_iterator();
         ++it) {
        sent.push_back((*it)[1]);
    }
    return sent;
}

TEST(SmtpClientTrace, AuthSecretsAreMaskedWhateverTheOutcome) {
    struct Case {
        const char* what;
        std::string authLine;
        Lines replies;  // from the AUTH command on
        std::string password;
        int expected;
        Lines sent;  // in the trace, from the AUTH command on
    };
    // Each AUTH case lists the stars its secret lines must show in the trace; the count is the
    // same whether the server accepts or refuses.
    const Case cases[] = {
        {"LOGIN accepted",
         "250 AUTH LOGIN\r\n",
         {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
         "geheim",
         platform::kKitOk,
         {"AUTH LOGIN", std::string(10, '*'), std::string(10, '*'), "QUIT"}},
        {"LOGIN refused",
         "250 AUTH LOGIN\r\n",
         {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 5.7.8 no\r\n"},
         "geheim",
         platform::kKitLoginFailed,
         {"AUTH LOGIN", std::string(10, '*'), std::string(10, '*'), "QUIT"}},
        {"PLAIN",
         "250 AUTH PLAIN\r\n",
         {"334 \r\n", "235 ok\r\n"},
         "geheim",
         platform::kKitOk,
         {"AUTH PLAIN", std::string(18, '*'), "QUIT"}},
        {"PLAIN refused",
         "250 AUTH PLAIN\r\n",
         {"334 \r\n", "535 no\r\n"},
         "geheim",
         platform::kKitLoginFailed,
         {"AUTH PLAIN", std::string(18, '*'), "QUIT"}},
        {"CRAM-MD5",
         "250 AUTH CRAM-MD5\r\n",
         {"334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n", "235 ok\r\n"},
         "geheim",
         platform::kKitOk,
         {"AUTH CRAM-MD5", std::string(54, '*'), "QUIT"}},
    };
    for (const Case& c : cases) {
        // The EHLO reply is multi-line: "250-mx" followed by the case's AUTH line, which offers
        // only that mechanism.
        Lines replies = {"250-mx\r\n" + c.authLine};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        Dialogue server("220 mx\r\n", replies);
        CUT_SMTPClient_UL client;
        client.EnableDebugLog();
        client.SetPort(server.Port());
        client.SetReceiveTimeout(1);
        client.SetAuthEnabled(true);
        client.SetUserName("anna");
        client.SetPassword(c.password);
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "localhost"), c.expected) << c.what;
        client.CloseSession();
        server.Received();
        const std::string trace = WithoutTimes(client.GetDebugLog()->Text());
        Lines sent = SentInTrace(trace);
        // The first sent line must be EHLO. The rest is compared from AUTH on, with QUIT last even
        // after a refused login.
        ASSERT_FALSE(sent.empty()) << c.what;
        EXPECT_EQ(sent.front(), "EHLO localhost") << c.what;
        sent.erase(sent.begin());
        EXPECT_EQ(sent, c.sent) << c.what << ":\n" << trace;
        // Neither the password nor any of the encoded strings listed may appear anywhere in the
        // trace.
        for (const char* secret : {"geheim", "Z2VoZWlt", "AGVsteYNQ4AtSEqu", "YW5uYQ=="}) {
            EXPECT_FALSE(Has(trace, secret)) << c.what << ": " << secret;
        }
    }
}

TEST(SmtpClientTrace, DataBlockAndUnresolvableHost) {
    std::string mail = "Subject: big\r\n\r\n";
    while (mail.size() < 1000) mail += "a line of the body\r\n";
    mail += "TAIL-MARKER\r\n";
    FakeServer server([](int fd) {
        Peer peer(fd);
        peer.Send("220 mx\r\n");
        // The server reads through the end-of-data marker; if the connection ends first, it sends
        // nothing more.
        if (peer.Until("\r\n.\r\n").empty()) return;
        peer.Send("250 queued\r\n");
        WaitForClose(fd);
    });
    CUT_SMTPClient_UL client;
    client.EnableDebugLog();
    client.SetReceiveTimeout(1);
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), platform::kKitOk);
    ASSERT_EQ(client.ReadReplyCode(), 220);
    EXPECT_EQ(client.SendMailData(mail), "");
    client.CloseSocket();
    const std::string trace = WithoutTimes(client.GetDebugLog()->Text());
    const auto cut = trace.find("... buffer cut");
    EXPECT_NE(cut, std::string::npos) << trace;
    // The body shows up in the trace as a single cut block.
    EXPECT_EQ(trace.find("... buffer cut", cut + 1), std::string::npos) << trace;  // one block
    EXPECT_FALSE(Has(trace, "TAIL-MARKER"));
    EXPECT_TRUE(Has(trace, "T Recv: 250 queued \r\n")) << trace;

    // No name, no connection: the connect entry alone.
    CUT_SMTPClient_UL nowhere;
    nowhere.EnableDebugLog();
    // The .invalid top-level domain never resolves, so the connect fails on the address. The trace
    // then holds only the connect entry, with the default port 25.
    EXPECT_EQ(nowhere.ConnectAndLogin("no-such-host.invalid", "localhost"), platform::kKitBadAddress);
    EXPECT_EQ(WithoutTimes(nowhere.GetDebugLog()->Text()), "T Acti: Connect no-such-host.invalid:25 \r\n");
}

}  // namespace
