// The POP3 and SMTP clients against scripted servers on 127.0.0.1: logins and security
// modes, replies in pieces, transfers cut off, servers that stop answering, hostile
// sizes and listings, the AUTH mechanisms and the DATA block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/MailPop3.h"
#include "platform/MailSmtp.h"
#include "testsupport/FakeServer.h"

using namespace platform;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// Elapsed time in seconds as a double, read from the steady clock so that a change of the wall
// clock cannot shorten or stretch it. The tests compare it with bounds such as 0.9 and 2.0 to show
// that a wait ended because of a time-out or an abort flag and not because the whole script ran to
// its end.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Formats a result code for a failure message as the number, a blank and the text KitErrorString
// gives for it, so a wrong code reads as both.
std::string Text(int code) { return std::to_string(code) + " " + KitErrorString(code); }

// `line` and CRLF, `count` times.
std::string RepeatedLine(const std::string& line, size_t count) {
    std::string text;
    // Reserves the exact final size at once: (line.size() + 2) * count. For example, a
    // 60002-character line repeated 30 times reserves 1800120 bytes before the loop appends
    // anything.
    text.reserve((line.size() + 2) * count);
    for (size_t i = 0; i < count; ++i) text.append(line).append("\r\n");
    return text;
}

// A TLS start that failed with a code of its own. Against a plain server that greets at
// once, the greeting may arrive before the ClientHello goes out (plain data before TLS)
// or after it (a failed handshake); both are right.
bool IsTlsFailure(int code) {
    return code == kKitTlsHandshakeFailed || code == kKitPlainDataBeforeTls || code == kKitCertificateInvalid;
}

// Short time-outs, so that a server that stops answering costs a second.
template <class Client>
void Prepare(Client& client, int port) {
    client.SetPort(port);
    // A connect time-out of 3 and a receive time-out of 1. The tests' 1500 ms stalls and their 0.9
    // to 2.0 second bounds are measured against the receive time-out set here.
    client.SetConnectTimeout(3);
    client.SetReceiveTimeout(1);
}

// Fixture for the cases that need a server certificate the client trusts.
class WithTestCa : public ::testing::Test {
  protected:
    // One CA is built for the whole suite and shared by every case in it. It is created before the
    // first test and deleted after the last, so ca_ is null outside the suite's run.
    static void SetUpTestSuite() { ca_ = new TestCa; }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }
    static TestCa* ca_;
};
TestCa* WithTestCa::ca_ = nullptr;

// ---- SMTP DATA block ----------------------------------------------------------------

TEST(SmtpData, DotStuffedCrLfAndOneEndMarker) {
    // Each case pairs a mail text with the block the stuffer must give. A line that starts with a
    // dot gets one more dot, and a bare LF or a bare CR becomes CRLF. A text without a final line
    // end gets one, and the block ends with ".\r\n". For example, ".starts with a dot\n..two\rbare
    // cr\n" becomes "..starts with a dot\r\n...two\r\nbare cr\r\n.\r\n". An empty text still
    // yields "\r\n.\r\n".
    struct Case {
        std::string text, block;
    } cases[] = {
        {"Subject: x\r\n\r\nbody\r\n", "Subject: x\r\n\r\nbody\r\n.\r\n"},
        {"Subject: x\r\n\r\nno final line end", "Subject: x\r\n\r\nno final line end\r\n.\r\n"},
        {"a\r\n.\r\nMAIL FROM:<evil>\r\n", "a\r\n..\r\nMAIL FROM:<evil>\r\n.\r\n"},
        {".starts with a dot\n..two\rbare cr\n", "..starts with a dot\r\n...two\r\nbare cr\r\n.\r\n"},
        {"", "\r\n.\r\n"},
    };
    for (const auto& c : cases) {
        // In one piece, or split anywhere (also inside "\r\n"): the same block.
        for (size_t split = 0; split <= c.text.size(); ++split) {
            // A fresh stuffer for each split point. The split runs from 0 to size inclusive, so
            // the first or the second piece may be empty. A '\r' or a leading '.' at the end of
            // the first piece must be carried over into the second Append to give the same block.
            SmtpDataStuffer stuffer;
            std::string block;
            stuffer.Append(std::string_view(c.text).substr(0, split), block);
            stuffer.Append(std::string_view(c.text).substr(split), block);
            // Finish closes the block: it adds the missing line end, if any, and the single end
            // marker. That is why the test calls it once, after both Appends.
            stuffer.Finish(block);
            EXPECT_EQ(block, c.block) << c.text << " split at " << split;
        }
    }
}

// ---- POP3 login -----------------------------------------------------------------------

TEST(Pop3Login, RepliesAndFailuresByStep) {
    // The replies are consumed one per command the client sends, in order. The sent field lists
    // what the server must have received, so it shows how far the login got before it stopped.
    struct Case {
        const char* what;
        std::string greeting;
        Lines replies;  // to USER, PASS
        int expected;
        Lines sent;
    };
    const Lines both = {"USER anna\r\n", "PASS geheim\r\n"};
    const Lines userOnly = {"USER anna\r\n"};
    // "+OK POP3 ready\r\n" is delivered in five pieces, one of them cut between "\r" and "\n". The
    // line reader has to join the pieces and must not end the line at the lone CR.
    const std::string greetingInPieces =
        std::string("+O") + kCut + "K PO" + kCut + "P3 re" + kCut + "ady\r" + kCut + "\n";
    // The expected codes are tied to the step that failed. A refused, missing or unterminated
    // greeting gives kKitTimedOut and nothing is sent. A greeting of "+OK " plus kMaxReplyLine
    // characters gives kKitLineTooLong. A close or an unterminated reply after USER or PASS counts
    // as that step's failure, not as a closed connection.
    const Case cases[] = {
        {"accepted", "+OK ready\r\n", {"+OK\r\n", "+OK logged in\r\n"}, kKitOk, both},
        {"greeting in pieces", greetingInPieces, {"+OK\r\n", "+OK\r\n"}, kKitOk, both},
        {"greeting refused", "-ERR busy\r\n", {}, kKitTimedOut, {}},
        {"closed instead of a greeting", std::string(1, kClose), {}, kKitTimedOut, {}},
        {"greeting without its line end", std::string("+OK ready") + kClose, {}, kKitTimedOut, {}},
        {"greeting beyond the line limit", "+OK " + std::string(kMaxReplyLine, 'x') + "\r\n", {}, kKitLineTooLong, {}},
        {"USER refused", "+OK\r\n", {"-ERR who?\r\n"}, kKitUserFailed, userOnly},
        {"closed after USER", "+OK\r\n", {std::string(1, kClose)}, kKitUserFailed, userOnly},
        {"PASS refused", "+OK\r\n", {"+OK\r\n", "-ERR [AUTH] no\r\n"}, kKitPassFailed, both},
        {"closed after PASS", "+OK\r\n", {"+OK\r\n", std::string(1, kClose)}, kKitPassFailed, both},
        {"PASS confirmed without its line end",
         "+OK\r\n",
         {"+OK\r\n", std::string("+OK") + kClose},
         kKitPassFailed,
         both},
    };
    for (const Case& c : cases) {
        // A new scripted server and a new client for each case, so no state from one case reaches
        // the next. Received() holds the lines the client sent, in order.
        Dialogue server(c.greeting, c.replies);
        Pop3Client client;
        Prepare(client, server.Port());
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "anna", "geheim"), c.expected) << c.what;
        client.CloseSocket();
        EXPECT_EQ(server.Received(), c.sent) << c.what;
    }
}

TEST(Pop3Login, LineBreaksAndNulInCredentialsAreRefusedBeforeConnecting) {
    // A listening socket with no script. The test checks that the client refuses the credentials
    // before it ever connects, by polling this listener afterwards.
    Listener listener;
    // The length constructor keeps the NUL. Built from the literal alone, the string would end at
    // the NUL and hold only "a".
    const std::string nul("a\0b", 3);
    const struct {
        std::string user, password;
    } cases[] = {
        {"anna\r\nDELE 1", "geheim"},
        {"anna", "geheim\nDELE 1"},
        {"anna\r", "geheim"},
        {"anna", nul},
        {nul, "x"},
    };
    for (const auto& c : cases) {
        Pop3Client client;
        Prepare(client, listener.Port());
        // Every credential that contains CR, LF or NUL is refused with kKitBadCharacters, whether
        // in the user name or in the password. As the case "anna\r" shows, a lone CR is enough.
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", c.user, c.password), kKitBadCharacters) << c.user;
        EXPECT_FALSE(client.IsConnected());
        // Accept with 0 ms polls without waiting, and a negative value means no connection is
        // pending. If one was made anyway, its descriptor is closed so that it cannot be counted
        // against the next case.
        const int accepted = listener.Accept(0ms);
        EXPECT_LT(accepted, 0) << "a connection was made for " << c.user;
        if (accepted >= 0) close(accepted);
    }
}

// A client that raises its own stop flag once the reply to USER has been read.
class AbortAfterUser : public Pop3Client {
  public:
    // Registers the client's own atomic as its abort flag. The member's address is used here,
    // which is valid even though the member is declared further down.
    AbortAfterUser() { SetAbortFlag(&stop); }
    // Passes each received chunk through unchanged. The flag is raised only after the USER reply
    // has been handed back, so the login reads that reply in full and then has to check the flag
    // before it sends PASS. The match needs a chunk that starts with "+OK user".
    long SocketRecv(char* buffer, size_t size, int flags) override {
        const long n = Pop3Client::SocketRecv(buffer, size, flags);
        if (n > 0 && std::string(buffer, static_cast<size_t>(n)).starts_with("+OK user")) stop = 1;
        return n;
    }
    std::atomic<int> stop{0};
};

TEST(Pop3Login, AbortAfterUserSendsNoPassword) {
    // The script holds a reply for PASS as well. Because Received() shows only USER, PASS was
    // never sent once the flag was up, and the result is kKitAborted rather than a login failure.
    Dialogue server("+OK\r\n", {"+OK user known\r\n", "+OK\r\n"});
    AbortAfterUser client;
    Prepare(client, server.Port());
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "anna", "geheim"), kKitAborted);
    client.CloseSocket();
    EXPECT_EQ(server.Received(), Lines{"USER anna\r\n"});
}

// ---- POP3 security modes ----------------------------------------------------------------

class Pop3Security : public WithTestCa {};

TEST_F(Pop3Security, ModesAgainstServersThatDoAndDoNotSpeakTls) {
    // A server context signed by the test CA. Each Dialogue gets it so that it can switch to TLS
    // at the points where its script holds kTls.
    SslCtxPtr ctx = ca_->ServerContext();
    struct Case {
        const char* what;
        int mode;
        std::string greeting;
        Lines replies;
        int expected;
        Lines sent;
        int tlsFromLine;
    };
    const Lines login = {"USER anna\r\n", "PASS geheim\r\n"};
    const Case cases[] = {
        {"mode 1",
         kSecuritySsl,
         std::string(1, kTls) + "+OK secure\r\n",
         {"+OK\r\n", "+OK\r\n"},
         kKitOk,
         login,
         0},
        {"mode 1 against a plain server",
         kSecuritySsl,
         std::string("+OK plain\r\n") + kClose,
         {},
         kKitTlsHandshakeFailed,
         {},
         -1},
        {"mode 2",
         kSecurityStartTls,
         "+OK\r\n",
         {std::string("+OK begin\r\n") + kTls, "+OK\r\n", "+OK\r\n"},
         kKitOk,
         {"STLS\r\n", "USER anna\r\n", "PASS geheim\r\n"},
         1},
        {"mode 2, STLS refused",
         kSecurityStartTls,
         "+OK\r\n",
         {"-ERR not here\r\n"},
         kKitNoStls,
         {"STLS\r\n"},
         -1},
        {"mode 2, STLS unanswered",
         kSecurityStartTls,
         "+OK\r\n",
         {std::string(1, kClose)},
         kKitNoStls,
         {"STLS\r\n"},
         -1},
        {"mode 2, bad greeting", kSecurityStartTls, "-ERR busy\r\n", {}, kKitConnectFailed, {}, -1},
        {"mode 2, no handshake after +OK",
         kSecurityStartTls,
         "+OK\r\n",
         {std::string("+OK begin\r\n") + kClose},
         kKitTlsHandshakeFailed,
         {"STLS\r\n"},
         -1},
    };
    for (const Case& c : cases) {
        Dialogue server(c.greeting, c.replies, ctx.get());
        Pop3Client client;
        Prepare(client, server.Port());
        client.SetSecurityMode(c.mode);
        const int result = client.ConnectAndLogin("localhost", "anna", "geheim");
        // A failed handshake may surface as any of the three codes that IsTlsFailure accepts, so
        // the code is not compared exactly. The test then requires that LastTlsError holds a
        // reason and that the client has dropped the connection.
        if (c.expected == kKitTlsHandshakeFailed) {
            // Its own code and reason, and nothing more goes over that socket.
            EXPECT_TRUE(IsTlsFailure(result)) << c.what << ": " << Text(result);
            EXPECT_FALSE(client.LastTlsError().empty()) << c.what;
            EXPECT_FALSE(client.IsConnected()) << c.what;
        } else {
            EXPECT_EQ(result, c.expected) << c.what << ": " << Text(result) << " " << client.LastTlsError();
        }
        client.CloseSocket();
        EXPECT_EQ(server.Received(), c.sent) << c.what;
        if (c.tlsFromLine >= 0) {
            EXPECT_EQ(server.TlsFromLine(), c.tlsFromLine) << c.what;
        }
    }
}

// ---- POP3 transfers -------------------------------------------------------------------

TEST(Pop3Retrieve, UnstuffedWholeOrAFailureNeverAShortMail) {
    // 200000 bytes is more than a reply line may hold. A body line of this length must still pass,
    // while a status line of the same length must fail with kKitLineTooLong.
    const std::string longLine(200000, 'L');
    // Traced through unstuffing: "..dot line" becomes ".dot line" and "..." becomes "..". "mid .
    // dot" is left as it is, because its dot does not start the line, and the lone "." ends the
    // message without being part of the text.
    const std::string stuffed = "+OK 60 octets\r\nSubject: a\r\n\r\n..dot line\r\n...\r\nmid . dot\r\n.\r\n";
    const std::string unstuffed = "Subject: a\r\n\r\n.dot line\r\n..\r\nmid . dot\r\n";
    std::string inPieces;  // the same, cut at every awkward place
    // A cut goes after every '\r' and every '.'. This splits each CRLF, separates each leading dot
    // from the rest of its line, and separates the final dot from its own CRLF.
    for (char c : stuffed) {
        inPieces += c;
        if (c == '\r' || c == '.') inPieces += kCut;
    }
    struct Case {
        const char* what;
        std::string reply;
        long long maxBytes;
        int expected;
        std::string text;
    };
    // maxBytes counts the unstuffed text, line ends included. Two lines of 10 digits plus CRLF
    // make 24 bytes, which is over a limit of 20, so the result is kKitTooLarge. One such line is
    // exactly 12 bytes and passes a limit of 12. A limit of 0 lets the 200000-byte line through.
    // Bare LF line ends are kept as LF.
    const Case cases[] = {
        {"dot-unstuffed", stuffed, 0, kKitOk, unstuffed},
        {"in many packets", inPieces, 0, kKitOk, unstuffed},
        {"bare LF line ends", "+OK\na\n..b\n.\n", 0, kKitOk, "a\n.b\n"},
        {"NUL bytes kept", std::string("+OK\r\na\0b\r\n.\r\n", 13), 0, kKitOk, std::string("a\0b\r\n", 5)},
        {"a line beyond the reply cap", "+OK\r\n" + longLine + "\r\n.\r\n", 0, kKitOk, longLine + "\r\n"},
        {"refused", "-ERR no such message\r\n", 0, kKitCommandRefused, ""},
        {"a status line beyond the cap", "+OK " + longLine + "\r\nline 1\r\n.\r\n", 0, kKitLineTooLong, ""},
        {"closed before the final dot", std::string("+OK\r\nline 1\r\nline 2\r\n") + kClose, 0,
         kKitTransferIncomplete, ""},
        {"closed in the middle of a line", std::string("+OK\r\nline 1\r\nli") + kClose, 0,
         kKitTransferIncomplete, ""},
        {"final dot without its line end", std::string("+OK\r\nline 1\r\n.") + kClose, 0,
         kKitTransferIncomplete, ""},
        {"closed before the status line", std::string(1, kClose), 0, kKitConnectionClosed, ""},
        {"stops answering in the middle", std::string("+OK\r\nline 1\r\n") + kSilent, 0, kKitTimedOut, ""},
        {"beyond the size limit", "+OK\r\n0123456789\r\n0123456789\r\n.\r\n", 20, kKitTooLarge, ""},
        {"exactly the size limit", "+OK\r\n0123456789\r\n.\r\n", 12, kKitOk, "0123456789\r\n"},
    };
    for (const Case& c : cases) {
        Dialogue server("+OK\r\n", {c.reply});
        Pop3Client client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk) << c.what;
        // Preset to other text: every failing case expects an empty result, so the call has to
        // clear its output, and a success must replace the old text rather than add to it.
        std::string text = "left over";
        const auto start = Clock::now();
        EXPECT_EQ(client.RetrieveMessage(1, text, 100, c.maxBytes), c.expected) << c.what;
        EXPECT_TRUE(text == c.text) << c.what << ": got " << text.size() << " bytes";
        // Even the silent server costs less than 3 seconds, because the receive time-out is 1.
        EXPECT_LT(SecondsSince(start), 3.0) << c.what;
        // A failed transfer ends the session; a refusal is a whole reply and keeps it.
        const bool keeps = c.expected == kKitOk || c.expected == kKitCommandRefused;
        EXPECT_EQ(client.IsConnected(), keeps) << c.what;
        // After a transfer fails, the session counts as gone. DELE and QUIT return
        // kKitNotConnected instead of going out over a stream whose rest is unknown.
        if (!keeps) {
            EXPECT_EQ(client.DeleteMessage(1), kKitNotConnected) << c.what;
            EXPECT_EQ(client.CloseSession(), kKitNotConnected) << c.what;
        }
        client.CloseSocket();
        // The server must have received RETR and nothing else, not even QUIT from the failed
        // cases.
        EXPECT_EQ(server.Received(), Lines{"RETR 1\r\n"}) << c.what;
    }
}

// A server that stalls in the middle of a response and then sends lines that start with
// "+": a client that read on would take them for the replies to DELE and QUIT.
TEST(Pop3Retrieve, AStalledResponseIsNeverReadAsTheNextReply) {
    // Each case pairs the command line the server should see with the call that reads its
    // response. Both calls must end in kKitTimedOut when the response stalls.
    struct Case {
        const char* what;
        const char* command;
        std::function<int(Pop3Client&)> read;
    };
    const Case cases[] = {
        {"RETR", "RETR 1\r\n",
         [](Pop3Client& client) {
             std::string text;
             return client.RetrieveMessage(1, text, 0, 0);
         }},
        {"TOP", "TOP 1 0\r\n",
         [](Pop3Client& client) {
             EXPECT_EQ(client.OpenTop(1, 0), kKitOk);
             std::string piece;
             bool end = false;
             int result = kKitOk;
             // At most 10 reads of up to 1000 bytes each. The loop stops at the first result that
             // is not kKitOk, or at the end flag, so it cannot spin if the end never comes.
             for (int i = 0; i < 10 && result == kKitOk && !end; ++i)
                 result = client.ReadTopLine(piece, 1000, end);
             client.CloseTop();
             return result;
         }},
    };
    for (const Case& c : cases) {
        Lines received;
        FakeServer server([&](int fd) {
            Peer peer(fd);
            peer.Send("+OK\r\n");
            peer.Line();
            peer.Send("+OK\r\nSubject: stalled\r\n");
            // The stall outlasts the 1 s receive time-out. Everything sent after it looks like the
            // "+OK" replies to DELE and QUIT.
            std::this_thread::sleep_for(1500ms);  // beyond the client's receive time-out
            peer.Send("+OK\r\n+OK deleted\r\n+OK bye\r\n.\r\n");
            // Reads until Line() gives an empty string. received then holds every line the client
            // sent before it stopped.
            while (!peer.Line().empty()) {
            }
            received = peer.lines;
        });
        Pop3Client client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk) << c.what;
        EXPECT_EQ(c.read(client), kKitTimedOut) << c.what;
        EXPECT_FALSE(client.IsConnected()) << c.what;
        EXPECT_EQ(client.DeleteMessage(1), kKitNotConnected) << c.what;
        EXPECT_EQ(client.CloseSession(), kKitNotConnected) << c.what;
        // The server thread writes received, so the test joins the thread before reading it.
        server.Join();
        EXPECT_EQ(received, Lines{c.command}) << c.what;
    }
}

// A reply line must be whole within the receive time-out (1 s here), a listing or message
// must bring 1 KB per second of waiting: a server that trickles either, each byte well
// within the silence limit, is given up in about a second, and the connection closed.
TEST(Pop3Retrieve, TrickledRepliesAndDataAreGivenUp) {
    // In every case each piece comes well within the silence limit. The status line comes a byte
    // at a time, which misses the rule that a line must be whole within 1 s. The listing and the
    // message come in pieces far under 1 KB per second of waiting. All three must give
    // kKitTimedOut after about a second, not after the whole trickle.
    struct Case {
        const char* what;
        std::string command, head, trickled;
        size_t step;
        std::function<int(Pop3Client&)> run;
    };
    const Case cases[] = {
        {"a status line", "LIST 1\r\n", "", "+OK 1 123456 octets\r\n", 1,
         [](Pop3Client& client) {
             long long size = 0;
             return client.GetMessageSize(1, size);
         }},
        {"a listing", "UIDL\r\n", "+OK\r\n", "1 uid-0001\r\n", 12,
         [](Pop3Client& client) { return client.ListUIDs(); }},
        {"a message", "RETR 1\r\n", "+OK\r\n", "Subject: slow\r\n", 2,
         [](Pop3Client& client) {
             std::string text;
             return client.RetrieveMessage(1, text, 0, 0);
         }},
    };
    for (const Case& c : cases) {
        Lines received;
        FakeServer server([&](int fd) {
            Peer peer(fd);
            peer.Send("+OK\r\n");
            // If the client closed instead of sending a command, there is nothing to trickle to.
            if (peer.Line().empty()) return;
            peer.Send(c.head);
            Trickle(peer, c.trickled, c.step, 300ms);
            received = peer.lines;
        });
        Pop3Client client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk) << c.what;
        const auto start = Clock::now();
        EXPECT_EQ(c.run(client), kKitTimedOut) << c.what;
        // The lower bound shows that the client did wait out its time-out rather than fail at
        // once. The upper bound shows that it did not wait for the slow sender to finish.
        EXPECT_GT(SecondsSince(start), 0.9) << c.what;
        EXPECT_LT(SecondsSince(start), 2.0) << c.what;
        EXPECT_FALSE(client.IsConnected()) << c.what;
        server.Join();
        EXPECT_EQ(received, Lines{c.command}) << c.what;
    }
}

TEST(Pop3Retrieve, AbortFlagEndsTheWaitForTheRest) {
    // After one line, the server stops sending but keeps the connection open.
    Dialogue server("+OK\r\n", {std::string("+OK\r\nline 1\r\n") + kSilent});
    std::atomic<int> stop{0};
    Pop3Client client;
    Prepare(client, server.Port());
    // A 10 s receive time-out, so that only the abort flag, raised by another thread after 200 ms,
    // can end the wait within the 2 s the test allows.
    client.SetReceiveTimeout(10);
    client.SetAbortFlag(&stop);
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = 1;
    });
    const auto start = Clock::now();
    std::string text;
    EXPECT_EQ(client.RetrieveMessage(1, text, 0, 0), kKitAborted);
    stopper.join();
    EXPECT_LT(SecondsSince(start), 2.0);
    // An aborted transfer leaves no partial text behind.
    EXPECT_TRUE(text.empty());
}

TEST(Pop3List, SizesAndAHostileSizeReservesLittle) {
    struct Case {
        const char* what;
        std::string reply;
        int expected;
        long long size;
    };
    // 4294967296 is 2^32, so the size has to be parsed into a 64-bit value. A negative size, a
    // missing size or text all give kKitFailed. In every failing case the size stays at -1, the
    // value the test put in before the call.
    const Case cases[] = {
        {"ordinary", "+OK 1 1234\r\n", kKitOk, 1234},
        {"4 GB", "+OK 1 4294967296\r\n", kKitOk, 4294967296LL},
        {"negative", "+OK 1 -5\r\n", kKitFailed, -1},
        {"no size", "+OK\r\n", kKitFailed, -1},
        {"not a number", "+OK 1 many\r\n", kKitFailed, -1},
        {"refused", "-ERR no such message\r\n", kKitCommandRefused, -1},
    };
    for (const Case& c : cases) {
        Dialogue server("+OK\r\n", {c.reply});
        Pop3Client client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        long long size = -1;
        EXPECT_EQ(client.GetMessageSize(1, size), c.expected) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        client.CloseSocket();
        EXPECT_EQ(server.Received(), Lines{"LIST 1\r\n"}) << c.what;
    }

    // A server that lists 4 GB and sends a few bytes: the reserve follows the limits,
    // never the claim.
    const struct {
        long long maxBytes;
        size_t capacityBelow;
    } limits[] = {{0, size_t{1} << 30}, {1 << 20, (1 << 20) + 65536}};
    for (const auto& l : limits) {
        Dialogue server("+OK\r\n", {"+OK\r\nsmall\r\n.\r\n"});
        Pop3Client client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        std::string text;
        EXPECT_EQ(client.RetrieveMessage(1, text, 4294967296LL, l.maxBytes), kKitOk);
        EXPECT_EQ(text, "small\r\n");
        EXPECT_LT(text.capacity(), l.capacityBelow) << "limit " << l.maxBytes;
    }
}

TEST(Pop3Uidl, ListingsInAnyOrderAndFaults) {
    struct Case {
        const char* what;
        std::string reply;
        int expected;
        // GetUID takes the message number, starting at 1. A number the listing did not name yields
        // "", as message 2 does in the case with a gap.
        Lines uids;      // GetUID(1), GetUID(2), ...
        // Caps how many entries the client may keep. For example, message number 9999999 must not
        // grow the table to ten million entries, so the count stays below 1000.
        int countBelow;  // GetUIDCount() stays below this
    };
    // On success the order of the lines does not matter, and malformed lines are skipped. Blanks
    // and tabs around a UID are trimmed. A UID of 70 characters passes and one of 71 fails. Every
    // failure keeps nothing: GetUID(1) is "" and the count is 0.
    const Case cases[] = {
        {"in order", "+OK\r\n1 a\r\n2 b\r\n.\r\n", kKitOk, {"a", "b"}, 3},
        {"out of order", "+OK\r\n3 c\r\n1 a\r\n2 b\r\n.\r\n", kKitOk, {"a", "b", "c"}, 4},
        {"with a gap", "+OK\r\n1 a\r\n3 c\r\n.\r\n", kKitOk, {"a", ""}, 4},
        {"empty mailbox", "+OK\r\n.\r\n", kKitOk, {""}, 1},
        {"blanks and tabs around the UID", "+OK\r\n1  \ta \t\r\n.\r\n", kKitOk, {"a"}, 2},
        {"malformed lines skipped", "+OK\r\nx y\r\n0 zero\r\n-1 minus\r\n1 a\r\n.\r\n", kKitOk, {"a"}, 6},
        {"in pieces",
         std::string("+OK\r\n1 a") + kCut + "bc\r" + kCut + "\n2 d\r\n." + kCut + "\r\n",
         kKitOk,
         {"abc", "d"},
         3},
        {"a huge message number", "+OK\r\n9999999 x\r\n1 a\r\n.\r\n", kKitOk, {"a", ""}, 1000},
        {"an endless line", "+OK\r\n1 " + std::string(100000, 'u') + "\r\n.\r\n", kKitLineTooLong, {""}, 1},
        {"the longest UIDs",
         "+OK\r\n1 a\r\n2 " + std::string(70, 'u') + "\r\n1999999 " + std::string(70, 'v') + "\r\n.\r\n",
         kKitOk,
         {"a", std::string(70, 'u'), ""},
         4},
        // Lines each below the reply line cap took hundreds of megabytes.
        {"lines far beyond any UID",
         "+OK\r\n" + RepeatedLine("1 " + std::string(60000, 'u'), 30) + ".\r\n",
         kKitLineTooLong,
         {""},
         1},
        {"a UID beyond the 70 characters of the standard",
         "+OK\r\n1 a\r\n2 " + std::string(71, 'u') + "\r\n.\r\n",
         kKitLineTooLong,
         {""},
         1},
        {"a line just beyond the bound",
         "+OK\r\n1 a\r\n2 " + std::string(kMaxListingLine, 'u') + "\r\n.\r\n",
         kKitLineTooLong,
         {""},
         1},
        {"cut off", std::string("+OK\r\n1 a\r\n2 b\r\n") + kClose, kKitTransferIncomplete, {""}, 1},
        {"refused", "-ERR not now\r\n", kKitCommandRefused, {""}, 1},
    };
    for (const Case& c : cases) {
        Dialogue server("+OK\r\n", {c.reply});
        Pop3Client client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        EXPECT_EQ(client.ListUIDs(), c.expected) << c.what;
        for (size_t i = 0; i < c.uids.size(); ++i) {
            // The loop index starts at 0, while message numbers start at 1, hence i + 1.
            EXPECT_EQ(client.GetUID(static_cast<int>(i) + 1), c.uids[i]) << c.what << ", message " << i + 1;
        }
        EXPECT_LT(client.GetUIDCount(), c.countBelow) << c.what;
        client.CloseSocket();
    }
}

// The listing of a large mailbox passes whole. A listing of kMaxListedMessages lines
// (a minute of reading under the sanitizers) is left to the bound's arithmetic: with the
// line bound it caps what a listing takes, and it lets a million messages through.
TEST(Pop3Uidl, ManyShortLinesPass) {
    // Traced: sizeof "10000000 \r\n" is 12 because it counts the NUL, so the line bound must be at
    // least 82. With a million messages, a line bound of at most 268 bytes keeps the product
    // within 256 MiB, that is, 268435456 bytes.
    static_assert(kMaxListedMessages >= 1'000'000, "a mailbox of a million messages must be listed");
    static_assert(kMaxListingLine >= sizeof "10000000 \r\n" + 70, "the longest UID with a large number");
    static_assert(kMaxListedMessages * kMaxListingLine <= 256u << 20, "what a listing takes stays bounded");
    // 100000 lines of the form "n un". The last must come out as GetUID(100000) == "u100000",
    // which shows that nothing was lost or shifted along the way.
    constexpr int kLines = 100'000;
    std::string listing = "+OK\r\n";
    for (int n = 1; n <= kLines; ++n)
        listing.append(std::to_string(n)).append(" u").append(std::to_string(n)).append("\r\n");
    Dialogue server("+OK\r\n", {listing + ".\r\n"});
    Pop3Client client;
    Prepare(client, server.Port());
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    EXPECT_EQ(client.ListUIDs(), kKitOk);
    EXPECT_EQ(client.GetUIDCount(), kLines);
    EXPECT_EQ(client.GetUID(kLines), "u" + std::to_string(kLines));
    client.CloseSocket();
}

// A listing beyond its bound of lines ends with an error while the server is still sending:
// nothing of it is kept, and the connection is closed so that its rest is never read.
TEST(Pop3Uidl, AListingBeyondItsBoundEndsWhileStillComing) {
    std::string lines = "+OK\r\n";
    // A million lines of "n uid-n", some 18.8 MB in all, far more than the lowered bound admits.
    for (int n = 1; n <= 1'000'000; ++n) lines += std::to_string(n) + " uid-" + std::to_string(n) + "\r\n";
    lines += ".\r\n";
    std::atomic<bool> sentAll{false};
    FakeServer server([&](int fd) {
        Peer peer(fd);
        peer.Send("+OK\r\n");
        if (peer.Line().empty()) return;
        // Records whether the whole listing could be sent. The client closes once the bound is
        // passed, so the send is expected to fail before its end.
        sentAll = peer.Send(lines);
    });
    Pop3Client client;
    Prepare(client, server.Port());
    // Lowers the bound to 1000 messages, so this listing passes it while lines are still arriving.
    client.SetMaxListedMessages(1000);
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    EXPECT_EQ(client.ListUIDs(), kKitTooLarge);
    EXPECT_EQ(client.GetUIDCount(), 0);
    EXPECT_EQ(client.GetUID(1), "");
    EXPECT_FALSE(client.IsConnected());
    server.Join();
    EXPECT_FALSE(sentAll) << "the client read the listing to its end";
}

TEST(Pop3Top, PiecesOfAtMostTheSizeUnstuffedAtLineStartsOnly) {
    Dialogue server("+OK\r\n", {"+OK\r\nSubject: hello world\r\n..x\r\n1234567.x\r\n12345678..\r\n\r\n.\r\n",
                                std::string("+OK\r\nSubject: cut\r\n") + kClose});
    Pop3Client client;
    Prepare(client, server.Port());
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    ASSERT_EQ(client.OpenTop(1, 0), kKitOk);
    Lines pieces;
    std::string piece;
    bool end = false;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(client.ReadTopLine(piece, 8, end), kKitOk);
        if (end) break;
        pieces.push_back(piece);
    }
    EXPECT_TRUE(end);
    // Traced with pieces of at most 8 bytes: "Subject: hello world\r\n" gives "Subject:", " hello
    // w" and "orld\r\n". "..x" loses its dot because the dot starts the line. "1234567.x" keeps
    // its dot mid-line. The piece "..\r\n" keeps both of its dots, because it starts inside the
    // line "12345678..". The blank line comes through as "\r\n".
    EXPECT_EQ(pieces, (Lines{"Subject:", " hello w", "orld\r\n", ".x\r\n", "1234567.", "x\r\n", "12345678",
                             "..\r\n", "\r\n"}));
    EXPECT_EQ(client.CloseTop(), kKitOk);

    // The second TOP response is cut off by the server after one line. The line is returned whole,
    // and the next read gives kKitTransferIncomplete with end still false.
    ASSERT_EQ(client.OpenTop(2, 0), kKitOk);
    ASSERT_EQ(client.ReadTopLine(piece, 100, end), kKitOk);
    EXPECT_EQ(piece, "Subject: cut\r\n");
    EXPECT_EQ(client.ReadTopLine(piece, 100, end), kKitTransferIncomplete);
    EXPECT_FALSE(end);
    client.CloseSocket();
    EXPECT_EQ(server.Received(), (Lines{"TOP 1 0\r\n", "TOP 2 0\r\n"}));
}

// A TOP response given up before its end leaves its rest in the stream: the session ends,
// and no later command reads that rest as its reply.
TEST(Pop3Top, GivenUpBeforeItsEndClosesTheConnection) {
    // "+OK not a reply" sits in the part of the response that is never read.
    Dialogue server("+OK\r\n", {"+OK\r\nSubject: one\r\n+OK not a reply\r\n.\r\n"});
    Pop3Client client;
    Prepare(client, server.Port());
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    ASSERT_EQ(client.OpenTop(1, 0), kKitOk);
    std::string piece;
    bool end = false;
    ASSERT_EQ(client.ReadTopLine(piece, 100, end), kKitOk);
    // Closing the TOP before its final dot reports kKitTransferIncomplete and drops the
    // connection. The DELE that follows therefore fails without sending anything.
    EXPECT_EQ(client.CloseTop(), kKitTransferIncomplete);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.DeleteMessage(1), kKitNotConnected);
    EXPECT_EQ(server.Received(), Lines{"TOP 1 0\r\n"});
}

TEST(Pop3Quit, ConfirmedOnlyWhenTheServerSaysSo) {
    struct Case {
        const char* what;
        std::string reply;
        int expected;
    };
    // Only a "+OK" is kKitOk, and a "+OK" split over three pieces counts too. A refusal, a close
    // and silence each keep a code of their own. The connection ends in every case, and the test
    // allows under 3 seconds, even for silence.
    const Case cases[] = {
        {"confirmed", "+OK bye\r\n", kKitOk},
        {"confirmed in pieces", std::string("+O") + kCut + "K\r" + kCut + "\n", kKitOk},
        {"refused", "-ERR some deleted messages not removed\r\n", kKitCommandRefused},
        {"closed without a reply", std::string(1, kClose), kKitConnectionClosed},
        {"no reply", std::string(1, kSilent), kKitTimedOut},
    };
    for (const Case& c : cases) {
        Dialogue server("+OK\r\n", {c.reply});
        Pop3Client client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        const auto start = Clock::now();
        EXPECT_EQ(client.CloseSession(), c.expected) << c.what;
        EXPECT_LT(SecondsSince(start), 3.0) << c.what;
        EXPECT_FALSE(client.IsConnected()) << c.what;
        EXPECT_EQ(server.Received(), Lines{"QUIT\r\n"}) << c.what;
    }
    Pop3Client idle;
    // A client that never connected reports kKitNotConnected and sends nothing.
    EXPECT_EQ(idle.CloseSession(), kKitNotConnected);
}

// ---- SMTP login -----------------------------------------------------------------------

TEST(SmtpLogin, GreetingAndEhloReplies) {
    struct Case {
        const char* what;
        std::string greeting;
        Lines replies;  // to EHLO (and HELO)
        int expected;
        Lines sent;
        bool startTls;
        Lines auth;
    };
    const Lines ehlo = {"EHLO localhost\r\n"};
    const Lines ehloHelo = {"EHLO localhost\r\n", "HELO localhost\r\n"};
    // The cases cover reading extensions from the EHLO reply. Keywords in lower case still count,
    // and mechanisms come back in upper case. The old "AUTH=" form is read as well. A refused EHLO
    // falls back to HELO, and only a refused HELO gives kKitHelloFailed. A greeting that is
    // refused, missing or no reply line gives kKitTimedOut, and nothing is sent.
    const Case cases[] = {
        {"extensions",
         "220 mx\r\n",
         {"250-mx hello\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN\r\n"},
         kKitOk,
         ehlo,
         true,
         {"LOGIN", "PLAIN"}},
        {"keywords in lower case",
         "220 mx\r\n",
         {"250-mx\r\n250-starttls\r\n250 auth login cram-md5\r\n"},
         kKitOk,
         ehlo,
         true,
         {"LOGIN", "CRAM-MD5"}},
        {"the old AUTH= form",
         "220 mx\r\n",
         {"250-mx\r\n250-AUTH=LOGIN\r\n250 SIZE 1000\r\n"},
         kKitOk,
         ehlo,
         false,
         {"LOGIN"}},
        {"in pieces",
         std::string("22") + kCut + "0 mx\r\n",
         {std::string("250-mx\r") + kCut + "\n250-STA" + kCut + "RTTLS\r\n2" + kCut + "50 AUTH PLAIN\r\n"},
         kKitOk,
         ehlo,
         true,
         {"PLAIN"}},
        {"multi-line greeting",
         "220-mx\r\n220-still\r\n220 ready\r\n",
         {"250 mx\r\n"},
         kKitOk,
         ehlo,
         false,
         {}},
        {"single-line EHLO reply", "220 mx\r\n", {"250 mx\r\n"}, kKitOk, ehlo, false, {}},
        {"EHLO refused, HELO accepted",
         "220 mx\r\n",
         {"502 unknown\r\n", "250 mx\r\n"},
         kKitOk,
         ehloHelo,
         false,
         {}},
        {"EHLO and HELO refused",
         "220 mx\r\n",
         {"500 what\r\n", "501 no\r\n"},
         kKitHelloFailed,
         ehloHelo,
         false,
         {}},
        {"no reply to EHLO", "220 mx\r\n", {std::string(1, kClose)}, kKitHelloFailed, ehlo, false, {}},
        {"EHLO reply cut off",
         "220 mx\r\n",
         {std::string("250-mx\r\n250-STARTTLS\r\n") + kClose},
         kKitHelloFailed,
         ehlo,
         false,
         {}},
        {"greeting refused", "554 go away\r\n", {}, kKitTimedOut, {}, false, {}},
        {"no greeting", std::string(1, kClose), {}, kKitTimedOut, {}, false, {}},
        {"greeting not a reply", "hello there\r\n", {}, kKitTimedOut, {}, false, {}},
        {"greeting beyond the line limit",
         "220 " + std::string(kMaxSmtpReplyBytes, 'x') + "\r\n",
         {},
         kKitLineTooLong,
         {},
         false,
         {}},
    };
    for (const Case& c : cases) {
        Dialogue server(c.greeting, c.replies);
        SmtpClient client;
        Prepare(client, server.Port());
        // The second argument is the name the client sends with EHLO, as "EHLO localhost" in the
        // expected lines shows.
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "localhost"), c.expected) << c.what;
        if (c.expected == kKitOk) {
            EXPECT_EQ(client.StartTlsOffered(), c.startTls) << c.what;
            EXPECT_EQ(client.AuthMechanisms(), c.auth) << c.what;
        }
        client.CloseSocket();
        EXPECT_EQ(server.Received(), c.sent) << c.what;
    }
}

class SmtpSecurity : public WithTestCa {};

TEST_F(SmtpSecurity, StartTlsIsCheckedAndForgetsWhatCameBefore) {
    // Each case checks the STARTTLS upgrade and what survives it. After STARTTLS, the client has
    // to drop the mechanisms and the STARTTLS offer it read from the first EHLO. Only the second
    // EHLO, read under TLS, counts, which is why a successful case ends with just LOGIN and no
    // offer.
    SslCtxPtr ctx = ca_->ServerContext();
    struct Case {
        const char* what;
        int mode;
        std::string greeting;
        Lines replies;
        int expected;
        // The cases close with CloseSession, so a QUIT is expected wherever the connection is
        // still up. After a failed handshake none is sent.
        Lines sent;  // QUIT comes from CloseSession after the login
        int tlsFromLine;
    };
    const std::string firstEhlo = "250-mx\r\n250-AUTH PLAIN CRAM-MD5\r\n250 starttls\r\n";
    const Case cases[] = {
        {"upgraded",
         kSecurityStartTls,
         "220 mx\r\n",
         {firstEhlo, std::string("220 go ahead\r\n") + kTls, "250-mx\r\n250 AUTH LOGIN\r\n"},
         kKitOk,
         {"EHLO localhost\r\n", "STARTTLS\r\n", "EHLO localhost\r\n", "QUIT\r\n"},
         2},
        {"refused",
         kSecurityStartTls,
         "220 mx\r\n",
         {firstEhlo, "454 TLS not available\r\n"},
         kKitNoStartTls,
         {"EHLO localhost\r\n", "STARTTLS\r\n", "QUIT\r\n"},
         -1},
        {"not offered",
         kSecurityStartTls,
         "220 mx\r\n",
         {"250-mx\r\n250 AUTH PLAIN\r\n"},
         kKitHelloFailed,
         {"EHLO localhost\r\n", "QUIT\r\n"},
         -1},
        {"no handshake after 220",
         kSecurityStartTls,
         "220 mx\r\n",
         {firstEhlo, std::string("220 go\r\n") + kClose},
         kKitTlsHandshakeFailed,
         {"EHLO localhost\r\n", "STARTTLS\r\n"},
         -1},
        {"mode 1",
         kSecuritySsl,
         std::string(1, kTls) + "220 mx\r\n",
         {"250-mx\r\n250 AUTH LOGIN\r\n"},
         kKitOk,
         {"EHLO localhost\r\n", "QUIT\r\n"},
         0},
        {"mode 1 against a plain server",
         kSecuritySsl,
         std::string("220 mx\r\n") + kClose,
         {},
         kKitTlsHandshakeFailed,
         {},
         -1},
    };
    for (const Case& c : cases) {
        Dialogue server(c.greeting, c.replies, ctx.get());
        SmtpClient client;
        Prepare(client, server.Port());
        client.SetSecurityMode(c.mode);
        const int result = client.ConnectAndLogin("localhost", "localhost");
        // For handshake failures the exact code is left open. The block further down checks it
        // against the three codes IsTlsFailure accepts.
        if (c.expected != kKitTlsHandshakeFailed) {
            EXPECT_EQ(result, c.expected) << c.what << ": " << Text(result) << " " << client.LastTlsError();
        }
        if (result == kKitOk) {
            // Only what the server said under TLS counts.
            EXPECT_EQ(client.AuthMechanisms(), Lines{"LOGIN"}) << c.what;
            EXPECT_FALSE(client.StartTlsOffered()) << c.what;
        }
        if (c.expected == kKitTlsHandshakeFailed) {
            EXPECT_TRUE(IsTlsFailure(result)) << c.what << ": " << Text(result);
            EXPECT_FALSE(client.LastTlsError().empty()) << c.what;
            EXPECT_FALSE(client.IsConnected()) << c.what;
        }
        client.CloseSession();
        EXPECT_EQ(server.Received(), c.sent) << c.what;
        if (c.tlsFromLine >= 0) {
            EXPECT_EQ(server.TlsFromLine(), c.tlsFromLine) << c.what;
        }
    }
}

TEST(SmtpLogin, AuthMechanismsAndTheirExchanges) {
    struct Case {
        const char* what;
        std::string authLine;
        Lines replies;  // from the AUTH command on
        std::string user, password;
        int expected;
        Lines sent;  // from the AUTH command on
    };
    // Each case gives the AUTH line of the EHLO reply, the server's replies from the AUTH command
    // on, and the lines the client must send. CRAM-MD5 is chosen over LOGIN when both are offered.
    // Blanks after a challenge leave the answer unchanged. A challenge that does not decode is
    // answered with "*" and ends in kKitLoginFailed. A server that offers only STARTTLS gives
    // kKitLoginAfterStartTls.
    const Case cases[] = {
        // RFC 2195's example: the client must answer with exactly this.
        {"CRAM-MD5 preferred over LOGIN",
         "250 AUTH LOGIN CRAM-MD5\r\n",
         {"334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n", "235 ok\r\n"},
         "tim",
         "tanstaaftanstaaf",
         kKitOk,
         {"AUTH CRAM-MD5\r\n", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n"}},
        {"CRAM-MD5 challenge with blanks behind it",
         "250 AUTH CRAM-MD5\r\n",
         {"334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+  \r\n", "235 ok\r\n"},
         "tim",
         "tanstaaftanstaaf",
         kKitOk,
         {"AUTH CRAM-MD5\r\n", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n"}},
        {"LOGIN",
         "250 AUTH PLAIN LOGIN\r\n",
         {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
         "anna",
         "geheim",
         kKitOk,
         {"AUTH LOGIN\r\n", "YW5uYQ==\r\n", "Z2VoZWlt\r\n"}},
        {"PLAIN, the secret on a line of its own",
         "250 AUTH PLAIN\r\n",
         {"334 \r\n", "235 ok\r\n"},
         "anna",
         "geheim",
         kKitOk,
         {"AUTH PLAIN\r\n", "AGFubmEAZ2VoZWlt\r\n"}},
        {"LOGIN refused",
         "250 AUTH LOGIN\r\n",
         {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 5.7.8 no\r\n"},
         "anna",
         "falsch",
         kKitLoginFailed,
         {"AUTH LOGIN\r\n", "YW5uYQ==\r\n", "ZmFsc2No\r\n"}},
        {"PLAIN, closed after the secret",
         "250 AUTH PLAIN\r\n",
         {"334 \r\n", std::string(1, kClose)},
         "anna",
         "geheim",
         kKitLoginFailed,
         {"AUTH PLAIN\r\n", "AGFubmEAZ2VoZWlt\r\n"}},
        {"CRAM-MD5 with a broken challenge",
         "250 AUTH CRAM-MD5\r\n",
         {"334 !!!\r\n", "501 cancelled\r\n"},
         "anna",
         "geheim",
         kKitLoginFailed,
         {"AUTH CRAM-MD5\r\n", "*\r\n"}},
        {"no mechanism offered", "250 SIZE 1000\r\n", {}, "anna", "geheim", kKitNoLoginOffered, {}},
        {"a login only after STARTTLS", "250-STARTTLS\r\n250 SIZE 1000\r\n", {}, "anna", "geheim",
         kKitLoginAfterStartTls, {}},
    };
    for (const Case& c : cases) {
        // The first reply answers EHLO: "250-mx" followed by the case's AUTH line. The case's own
        // replies follow it.
        Lines replies = {"250-mx\r\n" + c.authLine};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        Dialogue server("220 mx\r\n", replies);
        SmtpClient client;
        Prepare(client, server.Port());
        client.SetAuthEnabled(true);
        client.SetUserName(c.user);
        client.SetPassword(c.password);
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "localhost"), c.expected) << c.what;
        client.CloseSocket();
        Lines sent = server.Received();
        // Stops the test if nothing was received, since erasing the first element of an empty
        // vector is undefined.
        ASSERT_FALSE(sent.empty()) << c.what;
        sent.erase(sent.begin());  // EHLO
        EXPECT_EQ(sent, c.sent) << c.what;
    }
}

TEST(SmtpLogin, LineBreaksAndNulAreRefusedBeforeAnythingIsSent) {
    Listener listener;
    const std::string nul("a\0b", 3);
    const struct {
        std::string user, password;
    } credentials[] = {{"anna\r\nRSET", "x"}, {"anna", "x\ny"}, {"anna", nul}};
    for (const auto& c : credentials) {
        SmtpClient client;
        Prepare(client, listener.Port());
        client.SetAuthEnabled(true);
        client.SetUserName(c.user);
        client.SetPassword(c.password);
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "localhost"), kKitBadCharacters) << c.user;
        const int accepted = listener.Accept(0ms);
        EXPECT_LT(accepted, 0) << "a connection was made for " << c.user;
        if (accepted >= 0) close(accepted);
    }

    // Envelope addresses: an error, and nothing of them reaches the server.
    Dialogue server("220 mx\r\n", {"250 mx\r\n", "250 ok\r\n"});
    SmtpClient client;
    Prepare(client, server.Port());
    ASSERT_EQ(client.ConnectAndLogin("127.0.0.1", "localhost"), kKitOk);
    const std::string bad = std::string(KitErrorString(kKitBadCharacters));
    // A success returns an empty string, and a failure returns text that names the command. Each
    // address here holds a CR, an LF or a NUL.
    EXPECT_EQ(client.SendMailFrom("a@b>\r\nRCPT TO:<victim@c"), "Command \"MAIL FROM\" failed (" + bad + ")");
    EXPECT_EQ(client.SendRcptTo("x@y\r"), "Command \"RCPT TO\" failed (" + bad + ")");
    EXPECT_EQ(client.SendRcptTo("x@y\n"), "Command \"RCPT TO\" failed (" + bad + ")");
    EXPECT_EQ(client.SendRcptTo(nul), "Command \"RCPT TO\" failed (" + bad + ")");
    // No control character is part of a path (RFC 5321 4.1.2), a tab neither.
    for (const char* address : {"x\t@y", "x@y\x01", "x@y\x7f", "\"a\x1b[2J\"@y"}) {
        EXPECT_EQ(client.SendMailFrom(address), "Command \"MAIL FROM\" failed (" + bad + ")") << address;
        EXPECT_EQ(client.SendRcptTo(address), "Command \"RCPT TO\" failed (" + bad + ")") << address;
    }
    // Any command: one line, its CRLF at the end; the error names the verb only.
    for (const std::string& command : {std::string("NOOP\r\nRSET\r\n"), std::string("VRFY a\rb\r\n"),
                                       std::string("VRFY a\0b\r\n", 10), std::string("NOOP")}) {
        const std::string verb = command.substr(0, 4);
        EXPECT_EQ(client.SendCommand(command), "Command \"" + verb + "\" failed (" + bad + ")") << command;
    }
    // The EHLO name is checked in the same way and returns the code itself rather than text.
    EXPECT_EQ(client.SendEhlo("host\r\nRSET"), kKitBadCharacters);
    EXPECT_EQ(client.SendCommand("NOOP\r\n"), "");
    client.CloseSocket();
    // Only the first EHLO and the last NOOP reached the server. Nothing of the refused calls went
    // out.
    EXPECT_EQ(server.Received(), (Lines{"EHLO localhost\r\n", "NOOP\r\n"}));
}

TEST(SmtpLogin, ConnectFailuresKeepTheirCodes) {
    // No name: no connection attempt, and quickly.
    SmtpClient client;
    client.SetReceiveTimeout(1);
    const auto start = Clock::now();
    // The .invalid top-level domain never resolves, so the lookup fails. The client returns
    // kKitBadAddress within 2 seconds and stays unconnected.
    EXPECT_EQ(client.ConnectAndLogin("no-such-host.invalid", "localhost"), kKitBadAddress);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_LT(SecondsSince(start), 2.0);

    // In mode 2 a server that is not there is a connect failure, not a failed EHLO.
    ClosedPort closed;
    SmtpClient secure;
    Prepare(secure, closed.Port());
    secure.SetSecurityMode(kSecurityStartTls);
    // With nothing listening on the port, mode 2 has to report the failed connect itself rather
    // than a failed EHLO.
    EXPECT_EQ(secure.ConnectAndLogin("127.0.0.1", "localhost"), kKitConnectFailed);
}

// ---- SMTP commands and DATA -------------------------------------------------------------

TEST(SmtpCommand, ReplyOrWhyNoneCameNamesTheFirstLine) {
    const std::string rcpt = "RCPT TO:<b@example.org>\r\n";
    const std::string failed = "Command \"RCPT TO:<b@example.org>\" failed (";
    struct Case {
        const char* what;
        std::string reply;
        std::string expected;
        std::string replyText;
    };
    // A failure text quotes the command without its CRLF, while LastReplyText joins the lines of a
    // reply with blanks. The error keeps only the first reply line, cut to kMaxSmtpErrorReply
    // characters: "550 " plus kMaxSmtpErrorReply - 4 x's. A close, silence or an overlong reply is
    // named by its code's text instead.
    const Case cases[] = {
        {"accepted", "250 ok\r\n", "", "250 ok"},
        {"accepted, code only", "250\r\n", "", "250"},
        {"accepted, several lines in pieces",
         std::string("250-one\r") + kCut + "\n250-tw" + kCut + "o\r\n250 three\r\n", "",
         "250-one 250-two 250 three"},
        {"refused", "550 5.1.1 unknown user\r\n", failed + "550 5.1.1 unknown user)",
         "550 5.1.1 unknown user"},
        // An error text keeps the first line only, cut: a server's reply must not make it megabytes.
        {"refused, several lines", "550-first\r\n550 second\r\n", failed + "550-first)",
         "550-first 550 second"},
        {"refused at length", "550 " + std::string(5000, 'x') + "\r\n",
         failed + "550 " + std::string(kMaxSmtpErrorReply - 4, 'x') + ")", "550 " + std::string(5000, 'x')},
        {"temporary", "451 later\r\n", failed + "451 later)", "451 later"},
        {"closed", std::string(1, kClose), failed + KitErrorString(kKitConnectionClosed) + ")", ""},
        {"cut off inside the reply", std::string("250-one\r\n") + kClose,
         failed + KitErrorString(kKitConnectionClosed) + ")", ""},
        {"no reply", std::string(1, kSilent), failed + KitErrorString(kKitTimedOut) + ")", ""},
        {"an endless line", std::string(70000, '2') + "\r\n", failed + KitErrorString(kKitLineTooLong) + ")",
         ""},
        // Lines each below the line cap, together beyond what a reply may hold.
        {"an endless reply", RepeatedLine("550-" + std::string(60000, 'x'), 100) + "550 end\r\n",
         failed + KitErrorString(kKitLineTooLong) + ")", ""},
    };
    for (const Case& c : cases) {
        Dialogue server("220 mx\r\n", {c.reply});
        SmtpClient client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        ASSERT_EQ(client.ReadReplyCode(), 220);
        EXPECT_EQ(client.SendCommand(rcpt), c.expected) << c.what;
        if (!c.replyText.empty()) {
            EXPECT_EQ(client.LastReplyText(), c.replyText) << c.what;
        }
        // Without a whole reply the rest may still come: nothing more goes out, not even QUIT.
        EXPECT_EQ(client.IsConnected(), !c.replyText.empty()) << c.what;
        // CloseSession on a dropped connection must send no QUIT, as the check of Received() below
        // requires.
        if (c.replyText.empty()) client.CloseSession();
        client.CloseSocket();
        EXPECT_EQ(server.Received(), Lines{rcpt}) << c.what;
    }
}

TEST(SmtpCommand, ReplyThatIsNoReplyIsAFailureThatShowsIt) {
    // The replies have no code, a code with a letter in it, only two digits, or bytes outside
    // ASCII. Each is a failure that quotes the line as received without its CRLF, and each drops
    // the connection.
    for (const char* reply : {"hello\r\n", "2x0 ok\r\n", "25\r\n", "\xfc\xfc\xfc bad\r\n"}) {
        Dialogue server("220 mx\r\n", {reply});
        SmtpClient client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        ASSERT_EQ(client.ReadReplyCode(), 220);
        const std::string error = client.SendCommand("NOOP\r\n");
        const std::string line = std::string(reply).substr(0, std::string(reply).size() - 2);
        EXPECT_EQ(error, "Command \"NOOP\" failed (" + line + ")") << reply;
        EXPECT_FALSE(client.IsConnected()) << reply;
        client.CloseSocket();
    }
}

// A client that counts its sends.
class CountingSmtpClient : public SmtpClient {
  public:
    // Counts each call before passing it on. The DATA test uses the count to show that the whole
    // block went out in a single send.
    long SocketSend(const char* data, size_t size) override {
        ++sends;
        return SmtpClient::SocketSend(data, size);
    }
    int sends = 0;
};

TEST(SmtpDataExchange, ReplyAfterTheReceiveTimeOutStillCounts) {
    // A line that starts with a dot and a last line without a line end. On the wire, both must be
    // changed as in the SmtpData cases.
    const std::string mail = "Subject: slow filter\r\n\r\n.hidden\r\nlast line";
    std::string block;
    FakeServer server([&](int fd) {
        Peer peer(fd);
        peer.Send("220 mx\r\n");
        // Reads up to the end marker, then answers only after 1.5 s, which is longer than the 1 s
        // receive time-out.
        block = peer.Until("\r\n.\r\n");
        std::this_thread::sleep_for(1500ms);  // longer than the receive time-out
        peer.Send("250 2.0.0 queued\r\n");
        WaitForClose(fd);
    });
    CountingSmtpClient client;
    Prepare(client, server.Port());
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    ASSERT_EQ(client.ReadReplyCode(), 220);
    const auto start = Clock::now();
    // An empty result despite the delay: the reply to the final dot is waited for beyond the
    // receive time-out, and the elapsed time of over 1.4 s confirms the wait.
    EXPECT_EQ(client.SendMailData(mail), "");
    EXPECT_GT(SecondsSince(start), 1.4);
    EXPECT_EQ(client.sends, 1);  // one block
    client.CloseSocket();
    server.Join();
    EXPECT_EQ(block, "Subject: slow filter\r\n\r\n..hidden\r\nlast line\r\n.\r\n");
}

// A reply's line must be whole within the receive time-out (1 s here); the lines of a
// multi-line reply must bring 1 KB per second of waiting.
TEST(SmtpCommand, TrickledRepliesAreGivenUp) {
    struct Case {
        const char* what;
        std::string trickled;
        size_t step;
    };
    // The greeting comes one byte at a time, so its line is not whole within 1 s. In the second
    // case the step of 16 is the length of "220-mx.example\r\n", so each line arrives whole, but
    // the continuation lines never bring the reply to an end at the required rate.
    const Case cases[] = {
        {"a greeting trickled", "220 mx.example ESMTP ready\r\n", 1},
        {"reply lines, each in time, too slow together", "220-mx.example\r\n", 16},
    };
    for (const Case& c : cases) {
        FakeServer server([&](int fd) {
            Peer peer(fd);
            Trickle(peer, c.trickled, c.step, 300ms);
        });
        SmtpClient client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk) << c.what;
        const auto start = Clock::now();
        // ReadReplyCode returns 0 when no reply came, and LastError then says why.
        EXPECT_EQ(client.ReadReplyCode(), 0) << c.what;
        EXPECT_EQ(client.LastError(), kKitTimedOut) << c.what;
        EXPECT_GT(SecondsSince(start), 0.9) << c.what;
        EXPECT_LT(SecondsSince(start), 2.0) << c.what;
        EXPECT_FALSE(client.IsConnected()) << c.what;
    }
}

TEST(SmtpDataExchange, NoReplyAfterTheFinalDotIsAFailure) {
    const std::string mail = "Subject: secret plans\r\n\r\nnever in an error text\r\n";
    struct Case {
        const char* what;
        std::string reply;
        std::string expected;
    };
    // Each error names the mail as "<Mailtext>" and never shows its content. A reply cut off
    // before its CRLF counts as a closed connection, not as a 250.
    const Case cases[] = {
        {"refused", "554 5.7.1 spam\r\n", "Command \"<Mailtext>\" failed (554 5.7.1 spam)"},
        {"closed", std::string(1, kClose),
         std::string("Command \"<Mailtext>\" failed (") + KitErrorString(kKitConnectionClosed) + ")"},
        {"reply cut off", std::string("250 2.0") + kClose,
         std::string("Command \"<Mailtext>\" failed (") + KitErrorString(kKitConnectionClosed) + ")"},
    };
    for (const Case& c : cases) {
        FakeServer server([&](int fd) {
            Peer peer(fd);
            peer.Send("220 mx\r\n");
            if (peer.Until("\r\n.\r\n").empty()) return;
            std::string reply = c.reply;
            // A trailing kClose is stripped before the send. WaitForClose is then skipped, so the
            // lambda returns right after sending.
            const bool close = reply.back() == kClose;
            if (close) reply.pop_back();
            peer.Send(reply);
            if (!close) WaitForClose(fd);
        });
        SmtpClient client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        ASSERT_EQ(client.ReadReplyCode(), 220);
        const std::string error = client.SendMailData(mail);
        EXPECT_EQ(error, c.expected) << c.what;
        // The subject line must not show up in any error text.
        EXPECT_EQ(error.find("secret plans"), std::string::npos) << c.what;
        client.CloseSocket();
    }

    // The wait goes on beyond the receive time-out, and the abort flag ends it at once.
    std::atomic<int> stop{0};
    FakeServer silent([](int fd) {
        Peer peer(fd);
        peer.Send("220 mx\r\n");
        WaitForClose(fd);
    });
    SmtpClient client;
    Prepare(client, silent.Port());
    client.SetAbortFlag(&stop);
    ASSERT_EQ(client.Connect(silent.Port(), "127.0.0.1", 3), kKitOk);
    ASSERT_EQ(client.ReadReplyCode(), 220);
    // The server never answers the final dot. The flag is raised at 1.5 s, past the 1 s receive
    // time-out, so the result can only come from the abort. The bounds of 1.4 to 2.5 s show that
    // the wait outlasted the time-out and ended soon after the flag.
    std::thread stopper([&] {
        std::this_thread::sleep_for(1500ms);
        stop = 1;
    });
    const auto start = Clock::now();
    EXPECT_EQ(client.SendMailData(mail),
              std::string("Command \"<Mailtext>\" failed (") + KitErrorString(kKitAborted) + ")");
    stopper.join();
    EXPECT_GT(SecondsSince(start), 1.4);
    EXPECT_LT(SecondsSince(start), 2.5);
    client.CloseSocket();
}

}  // namespace
