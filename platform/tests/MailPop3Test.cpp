// The POP3 client against scripted servers on 127.0.0.1: logins and security modes, replies in
// pieces, transfers cut off, servers that stop answering, hostile sizes and listings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/MailPop3.h"
#include "platform/tests/MailClientTestSupport.h"
#include "testsupport/FakeServer.h"

using namespace platform;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// ---- POP3 login -----------------------------------------------------------------------

TEST(Pop3Login, RepliesAndFailuresByStep) {
    struct Case {
        const char* what;
        std::string greeting;
        Lines replies;  // to USER, PASS
        int expected;
        Lines sent;
    };
    const Lines both = {"USER anna\r\n", "PASS geheim\r\n"};
    const Lines userOnly = {"USER anna\r\n"};
    // The greeting is split by kCut markers inside "+OK", inside "POP3" and between CR and LF, so
    // the client must build one status line from several reads before it judges that line.
    const std::string greetingInPieces =
        std::string("+O") + kCut + "K PO" + kCut + "P3 re" + kCut + "ady\r" + kCut + "\n";
    // A step that is refused, closed or left without its line end stops the exchange at that step.
    // A failed greeting sends nothing, and a failed USER sends no PASS. A close answering USER
    // gives kKitUserFailed, while a close in place of the greeting gives kKitTimedOut.
    const Case cases[] = {
        {"accepted", "+OK ready\r\n", {"+OK\r\n", "+OK logged in\r\n"}, kKitOk, both},
        {"greeting in pieces", greetingInPieces, {"+OK\r\n", "+OK\r\n"}, kKitOk, both},
        {"greeting refused", "-ERR busy\r\n", {}, kKitGreetingRefused, {}},
        {"closed instead of a greeting", std::string(1, kClose), {}, kKitTimedOut, {}},
        {"greeting without its line end", std::string("+OK ready") + kClose, {}, kKitTimedOut, {}},
        {"greeting beyond the line limit",
         "+OK " + std::string(kMaxReplyLine, 'x') + "\r\n",
         {},
         kKitLineTooLong,
         {}},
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
    // Each row gets its own Dialogue and client so rows stay independent. Received is read after
    // CloseSocket, once the client can send nothing more.
    for (const Case& c : cases) {
        Dialogue server(c.greeting, c.replies);
        Pop3Client client;
        Prepare(client, server.Port());
        // The user and password given here must appear verbatim in the USER and PASS lines listed
        // in `both`.
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "anna", "geheim"), c.expected) << c.what;
        client.CloseSocket();
        EXPECT_EQ(server.Received(), c.sent) << c.what;
    }
}

// CR, LF or NUL in a credential could end the command line early and add a second command such as
// DELE 1. The client must return kKitBadCharacters without dialling, and the listener confirms
// that by finding no queued connection.
TEST(Pop3Login, LineBreaksAndNulInCredentialsAreRefusedBeforeConnecting) {
    Listener listener;
    // The length constructor keeps the embedded NUL; built from the plain literal, the string
    // would end after 'a'.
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
        EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", c.user, c.password), kKitBadCharacters) << c.user;
        EXPECT_FALSE(client.IsConnected());
        // A zero wait only picks up a connection that is already queued, so a negative result
        // means the client never connected. Any descriptor it does return is closed so that it
        // does not carry over into the next row.
        const int accepted = listener.Accept(0ms);
        EXPECT_LT(accepted, 0) << "a connection was made for " << c.user;
        if (accepted >= 0) close(accepted);
    }
}

// A client that raises its own stop flag once the reply to USER has been read.
class AbortAfterUser : public Pop3Client {
  public:
    // The flag points at this object's own member, so the object must outlive every call that
    // checks the flag.
    AbortAfterUser() { SetAbortFlag(&stop); }
    // The received bytes are returned unchanged. The flag is raised only after a chunk starting
    // with "+OK user" arrives, which is the USER reply, so the abort becomes visible between USER
    // and PASS.
    long SocketRecv(char* buffer, size_t size, int flags) override {
        const long n = Pop3Client::SocketRecv(buffer, size, flags);
        if (n > 0 && std::string(buffer, static_cast<size_t>(n)).starts_with("+OK user")) stop = 1;
        return n;
    }
    // Atomic because the client reads it through the pointer handed to SetAbortFlag.
    std::atomic<int> stop{0};
};

// The abort must win over the positive USER reply: the server sees USER but never PASS, even
// though a "+OK" for PASS is scripted.
TEST(Pop3Login, AbortAfterUserSendsNoPassword) {
    Dialogue server("+OK\r\n", {"+OK user known\r\n", "+OK\r\n"});
    AbortAfterUser client;
    Prepare(client, server.Port());
    EXPECT_EQ(client.ConnectAndLogin("127.0.0.1", "anna", "geheim"), kKitAborted);
    client.CloseSocket();
    EXPECT_EQ(server.Received(), Lines{"USER anna\r\n"});
}

// ---- POP3 security modes ----------------------------------------------------------------

class Pop3Security : public WithTestCa {};

// Each row pairs a security mode with a server that either starts TLS at its kTls marker or never
// does. tlsFromLine is the index of the first received line that came over TLS; -1 means it is not
// checked.
TEST_F(Pop3Security, ModesAgainstServersThatDoAndDoNotSpeakTls) {
    // One server context issued by the test CA serves every row.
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
        {"mode 2, bad greeting", kSecurityStartTls, "-ERR busy\r\n", {}, kKitGreetingRefused, {}, -1},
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
        if (c.expected == kKitTlsHandshakeFailed) {
            // Its own code and reason, and nothing more goes over that socket.
            EXPECT_TRUE(IsTlsFailure(result)) << c.what << ": " << Text(result);
            EXPECT_FALSE(client.LastTlsError().empty()) << c.what;
            EXPECT_FALSE(client.IsConnected()) << c.what;
        } else {
            // LastTlsError is printed along with the code so that a mismatch shows the TLS reason.
            EXPECT_EQ(result, c.expected) << c.what << ": " << Text(result) << " " << client.LastTlsError();
        }
        client.CloseSocket();
        EXPECT_EQ(server.Received(), c.sent) << c.what;
        // Only rows that reach a TLS switch set an index to compare.
        if (c.tlsFromLine >= 0) {
            EXPECT_EQ(server.TlsFromLine(), c.tlsFromLine) << c.what;
        }
    }
}

// ---- POP3 transfers -------------------------------------------------------------------

TEST(Pop3Retrieve, UnstuffedWholeOrAFailureNeverAShortMail) {
    // At 200,000 bytes this line goes past the reply line cap. Inside a message body it must pass
    // whole, but as a status line it gives kKitLineTooLong.
    const std::string longLine(200000, 'L');
    // Dot-stuffing: one leading dot is removed from each body line, so "..dot line" becomes ".dot
    // line" and "..." becomes "..". A dot inside a line stays. The lone "." line ends the response
    // and is not part of the text.
    const std::string stuffed = "+OK 60 octets\r\nSubject: a\r\n\r\n..dot line\r\n...\r\nmid . dot\r\n.\r\n";
    const std::string unstuffed = "Subject: a\r\n\r\n.dot line\r\n..\r\nmid . dot\r\n";
    std::string inPieces;  // the same, cut at every awkward place
    // A kCut follows every CR and every dot, so line ends and stuffed dots straddle separate
    // reads.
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
    // The size limit counts unstuffed text with its line ends. "0123456789\r\n" is 12 bytes, so a
    // limit of 12 passes it exactly, while two such lines (24 bytes) exceed a limit of 20 and give
    // kKitTooLarge. Rows with a limit of 0 pass lines of any length.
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
        // Connect is followed directly by the command under test with no login, so the only line
        // the server receives is RETR 1, as the Received check confirms.
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk) << c.what;
        // The text starts non-empty, so each row also shows that a failure leaves it empty and a
        // success replaces it rather than appending to it.
        std::string text = "left over";
        const auto start = Clock::now();
        EXPECT_EQ(client.RetrieveMessage(1, text, 100, c.maxBytes), c.expected) << c.what;
        EXPECT_TRUE(text == c.text) << c.what << ": got " << text.size() << " bytes";
        // Every row must finish within three seconds, the one that stops answering included, so a
        // silent server is timed out rather than waited on.
        EXPECT_LT(SecondsSince(start), 3.0) << c.what;
        // A failed transfer ends the session; a refusal is a whole reply and keeps it.
        const bool keeps = c.expected == kKitOk || c.expected == kKitCommandRefused;
        EXPECT_EQ(client.IsConnected(), keeps) << c.what;
        if (!keeps) {
            // After a failed transfer, DELE and QUIT both report kKitNotConnected without sending
            // anything; the server receives only RETR 1.
            EXPECT_EQ(client.DeleteMessage(1), kKitNotConnected) << c.what;
            EXPECT_EQ(client.CloseSession(), kKitNotConnected) << c.what;
        }
        client.CloseSocket();
        EXPECT_EQ(server.Received(), Lines{"RETR 1\r\n"}) << c.what;
    }
}

// A server that stalls in the middle of a response and then sends lines that start with
// "+": a client that read on would take them for the replies to DELE and QUIT.
TEST(Pop3Retrieve, AStalledResponseIsNeverReadAsTheNextReply) {
    struct Case {
        const char* what;
        const char* command;
        // Performs one way of reading a multi-line response and returns its result code.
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
             // OpenTop sends TOP and reads its status. Each ReadTopLine returns a piece of up to
             // 1000 bytes and sets end at the final dot. The loop stops at the first failure, at
             // the end, or after ten pieces.
             EXPECT_EQ(client.OpenTop(1, 0), kKitOk);
             std::string piece;
             bool end = false;
             int result = kKitOk;
             for (int i = 0; i < 10 && result == kKitOk && !end; ++i)
                 result = client.ReadTopLine(piece, 1000, end);
             client.CloseTop();
             return result;
         }},
    };
    for (const Case& c : cases) {
        Lines received;
        // The server answers the command with a status and one header line, pauses 1.5 seconds,
        // then sends lines shaped like replies to DELE and QUIT. It records everything it receives
        // until Line returns empty.
        FakeServer server([&](int fd) {
            Peer peer(fd);
            peer.Send("+OK\r\n");
            peer.Line();
            peer.Send("+OK\r\nSubject: stalled\r\n");
            std::this_thread::sleep_for(1500ms);  // beyond the client's receive time-out
            peer.Send("+OK\r\n+OK deleted\r\n+OK bye\r\n.\r\n");
            while (!peer.Line().empty()) {
            }
            received = peer.lines;
        });
        Pop3Client client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk) << c.what;
        // The time-out must close the connection so the late "+OK" lines are never read. DELE and
        // QUIT then fail locally, and the server sees only the first command.
        EXPECT_EQ(c.read(client), kKitTimedOut) << c.what;
        EXPECT_FALSE(client.IsConnected()) << c.what;
        EXPECT_EQ(client.DeleteMessage(1), kKitNotConnected) << c.what;
        EXPECT_EQ(client.CloseSession(), kKitNotConnected) << c.what;
        server.Join();
        EXPECT_EQ(received, Lines{c.command}) << c.what;
    }
}

// A reply line must be whole within the receive time-out (1 s here), a listing or message
// must bring 1 KB per second of waiting: a server that trickles either, each byte well
// within the silence limit, is given up in about a second, and the connection closed.
TEST(Pop3Retrieve, TrickledRepliesAndDataAreGivenUp) {
    struct Case {
        const char* what;
        // head is sent at once; trickled is then sent step bytes at a time with 300 ms between
        // steps.
        std::string command, head, trickled;
        size_t step;
        std::function<int(Pop3Client&)> run;
    };
    // The status line comes one byte per step: its 21 bytes would take about 6.3 seconds, far
    // beyond the one-second budget for a line. The listing comes as one 12-byte line per step,
    // about 40 bytes a second, far below 1 KB a second. The message comes two bytes per step.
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
            // If the client closes before sending a command, the server thread ends without
            // sending anything.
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
        // Between 0.9 and 2 seconds: the budget ends the read, not an early error. Each trickled
        // byte arrives well within the silence limit, so the silence limit does not end it.
        EXPECT_GT(SecondsSince(start), 0.9) << c.what;
        EXPECT_LT(SecondsSince(start), 2.0) << c.what;
        EXPECT_FALSE(client.IsConnected()) << c.what;
        server.Join();
        EXPECT_EQ(received, Lines{c.command}) << c.what;
    }
}

TEST(Pop3Retrieve, AbortFlagEndsTheWaitForTheRest) {
    Dialogue server("+OK\r\n", {std::string("+OK\r\nline 1\r\n") + kSilent});
    std::atomic<int> stop{0};
    Pop3Client client;
    Prepare(client, server.Port());
    // With the receive time-out raised to 10, only the abort flag can end the wait on the silent
    // server within two seconds.
    client.SetReceiveTimeout(10);
    client.SetAbortFlag(&stop);
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    // The flag is raised from another thread 200 ms in, while RetrieveMessage is blocked waiting
    // for the rest of the message.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = 1;
    });
    const auto start = Clock::now();
    std::string text;
    EXPECT_EQ(client.RetrieveMessage(1, text, 0, 0), kKitAborted);
    stopper.join();
    EXPECT_LT(SecondsSince(start), 2.0);
    // The line already read before the abort is not returned.
    EXPECT_TRUE(text.empty());
}

TEST(Pop3List, SizesAndAHostileSizeReservesLittle) {
    struct Case {
        const char* what;
        std::string reply;
        int expected;
        long long size;
    };
    // The size is the third field of the LIST status. 4294967296 must come through exactly, so it
    // is parsed wider than 32 bits. A negative, missing or non-numeric size gives kKitFailed and
    // leaves size at -1.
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
        // The fourth argument is the byte limit; the third carries the size the server claimed.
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
        Lines uids;      // GetUID(1), GetUID(2), ...
        int countBelow;  // GetUIDCount() stays below this
    };
    // GetUID takes the message number given on each line, not the line's position, and a number
    // not listed gives "". countBelow caps how far the table may grow: 9999999 must not create ten
    // million entries, and 0 or -1 is skipped as a message number. A UID of 70 characters passes,
    // 71 loses its UID, and any line longer than kMaxListingLine is dropped; none of these shifts
    // the messages after it.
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
        // Lines each below the reply line cap took hundreds of megabytes; overlong lines are
        // read and dropped, up to a bound for all of them.
        {"lines far beyond any UID",
         "+OK\r\n" + RepeatedLine("1 " + std::string(60000, 'u'), 30) + ".\r\n",
         kKitOk,
         {""},
         2},
        {"overlong lines beyond their bound together",
         "+OK\r\n" + RepeatedLine("1 " + std::string(60000, 'u'), 300) + ".\r\n",
         kKitLineTooLong,
         {""},
         1},
        // A faulty UID lists its message without one: the ones after it keep their numbers.
        {"a UID beyond the 70 characters of the standard",
         "+OK\r\n1 a\r\n2 " + std::string(71, 'u') + "\r\n3 c\r\n.\r\n",
         kKitOk,
         {"a", "", "c"},
         4},
        {"a line just beyond the bound",
         "+OK\r\n1 a\r\n2 " + std::string(kMaxListingLine, 'u') + "\r\n3 c\r\n.\r\n",
         kKitOk,
         {"a", "", "c"},
         4},
        {"cut off", std::string("+OK\r\n1 a\r\n2 b\r\n") + kClose, kKitTransferIncomplete, {""}, 1},
        {"refused", "-ERR not now\r\n", kKitCommandRefused, {""}, 1},
    };
    for (const Case& c : cases) {
        Dialogue server("+OK\r\n", {c.reply});
        Pop3Client client;
        Prepare(client, server.Port());
        ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
        EXPECT_EQ(client.ListUIDs(), c.expected) << c.what;
        // GetUID(1) is also checked on failed or empty listings, where it must return "".
        for (size_t i = 0; i < c.uids.size(); ++i) {
            EXPECT_EQ(client.GetUID(static_cast<int>(i) + 1), c.uids[i]) << c.what << ", message " << i + 1;
        }
        EXPECT_LT(client.GetUIDCount(), c.countBelow) << c.what;
        client.CloseSocket();
    }

    // Why each message of a listing has no UID.
    Dialogue server("+OK\r\n", {"+OK\r\n1 a\r\n2 " + std::string(71, 'u') +
                                "\r\n3 b\x01"
                                "c\r\n4 \r\n5 " +
                                std::string(200, 'u') + "\r\n6 d\x7f\r\n7 e\r\n.\r\n"});
    Pop3Client client;
    Prepare(client, server.Port());
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    // Seven lines give seven entries even though five of them are faulty. The 71 and 200 character
    // UIDs are TooLong, the lines with \x01 and \x7f are ControlCharacters, and "4 " with nothing
    // after it is Empty. Message 7 still keeps "e".
    ASSERT_EQ(client.ListUIDs(), kKitOk);
    EXPECT_EQ(client.GetUIDCount(), 7);
    const std::vector<UidFault> faults{UidFault::None,  UidFault::TooLong, UidFault::ControlCharacters,
                                       UidFault::Empty, UidFault::TooLong, UidFault::ControlCharacters,
                                       UidFault::None};
    for (size_t i = 0; i < faults.size(); ++i) {
        EXPECT_EQ(client.GetUidFault(static_cast<int>(i) + 1), faults[i]) << "message " << i + 1;
    }
    EXPECT_EQ(client.GetUID(7), "e");
    client.CloseSocket();
}

// The listing of a large mailbox passes whole. A listing of kMaxListedMessages lines
// (a minute of reading under the sanitizers) is left to the bound's arithmetic: with the
// line bound it caps what a listing takes, and it lets a million messages through.
TEST(Pop3Uidl, ManyShortLinesPass) {
    // These bounds are checked at compile time. sizeof "10000000 \r\n" counts its trailing NUL, so
    // it is 12, and adding 70 gives 82 bytes for an eight-digit number with the longest UID. The
    // line bound times the message bound must stay within 256 MiB.
    static_assert(kMaxListedMessages >= 1'000'000, "a mailbox of a million messages must be listed");
    static_assert(kMaxListingLine >= sizeof "10000000 \r\n" + 70, "the longest UID with a large number");
    static_assert(kMaxListedMessages * kMaxListingLine <= 256u << 20, "what a listing takes stays bounded");
    // Each line is "n un", so the UID of message n is "u" followed by n, and the last one is
    // checked.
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
    // A million lines far exceed the bound of 1000 set on the client below.
    for (int n = 1; n <= 1'000'000; ++n) lines += std::to_string(n) + " uid-" + std::to_string(n) + "\r\n";
    lines += ".\r\n";
    std::atomic<bool> sentAll{false};
    FakeServer server([&](int fd) {
        Peer peer(fd);
        peer.Send("+OK\r\n");
        if (peer.Line().empty()) return;
        // sentAll records whether the server's Send of the whole listing succeeded. It must stay
        // false, because the client closes the socket once it passes 1000 messages instead of
        // reading to the end.
        sentAll = peer.Send(lines);
    });
    Pop3Client client;
    Prepare(client, server.Port());
    client.SetMaxListedMessages(1000);
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    EXPECT_EQ(client.ListUIDs(), kKitTooLarge);
    // Nothing of the partial listing is kept: the count is 0 and GetUID(1) is empty.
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
        // Pieces are at most 8 bytes. "Subject: hello world\r\n" splits as "Subject:", " hello w"
        // and "orld\r\n". Only a dot that starts a line is unstuffed: "..x" gives ".x". The dot in
        // "1234567.x" ends a piece but stays. The ".." after "12345678" starts a piece, not a
        // line, so both dots stay. The final dot sets end and yields no piece.
        ASSERT_EQ(client.ReadTopLine(piece, 8, end), kKitOk);
        if (end) break;
        pieces.push_back(piece);
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(pieces, (Lines{"Subject:", " hello w", "orld\r\n", ".x\r\n", "1234567.", "x\r\n", "12345678",
                             "..\r\n", "\r\n"}));
    EXPECT_EQ(client.CloseTop(), kKitOk);

    // The second TOP response is cut off after one line: the next read gives
    // kKitTransferIncomplete, and end stays false.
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
    Dialogue server("+OK\r\n", {"+OK\r\nSubject: one\r\n+OK not a reply\r\n.\r\n"});
    Pop3Client client;
    Prepare(client, server.Port());
    ASSERT_EQ(client.Connect(server.Port(), "127.0.0.1", 3), kKitOk);
    ASSERT_EQ(client.OpenTop(1, 0), kKitOk);
    std::string piece;
    bool end = false;
    ASSERT_EQ(client.ReadTopLine(piece, 100, end), kKitOk);
    // Closing before the final dot returns kKitTransferIncomplete and ends the session, so "+OK
    // not a reply" is never taken as the reply to DELE.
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
    const Case cases[] = {
        {"confirmed", "+OK bye\r\n", kKitOk},
        {"confirmed in pieces", std::string("+O") + kCut + "K\r" + kCut + "\n", kKitOk},
        {"refused", "-ERR some deleted messages not removed\r\n", kKitCommandRefused},
        {"closed without a reply", std::string(1, kClose), kKitConnectionClosed},
        {"no reply", std::string(1, kSilent), kKitTimedOut},
    };
    // QUIT gives kKitOk only on a +OK status, which may arrive in pieces. Every outcome, a refusal
    // included, leaves the client disconnected within three seconds.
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
    // A client that never connected sends nothing and reports kKitNotConnected.
    EXPECT_EQ(idle.CloseSession(), kKitNotConnected);
}

}  // namespace
