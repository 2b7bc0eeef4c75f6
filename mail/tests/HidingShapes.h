// Mails that carry a file where only a walk of every message, whatever wraps it, or a look
// into text bodies finds it; mail readers show it all the same. Shared by the tests of the
// walk, of the attachment check and of the whole way through the real servers.
#pragma once

#include <string>
#include <vector>

namespace hiding {

struct Shape {
    const char* what;
    std::string text;  // the mail as it is received
};

// A shape's text as the check leaves it with the renamed file: each "filename=<name>"
// becomes the quoted new name.
inline std::string Renamed(std::string text, const std::string& name, const std::string& newName) {
    const std::string from = "filename=" + name;
    const std::string to = "filename=\"" + newName + "\"";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The forwarded mail inside the shapes: a multipart with a text and the file `name`.
inline std::string InnerMail(const std::string& name) {
    return "From: b@outside.test\r\nSubject: innen\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=c\r\n\r\n"
           "--c\r\nContent-Type: text/plain\r\n\r\nHallo\r\n"
           "--c\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=" +
           name + "\r\nContent-Transfer-Encoding: base64\r\n\r\nTVqQ\r\n--c--\r\n";
}

inline std::string Head(const std::string& contentType) {
    return "From: a@outside.test\r\nTo: someone@example.test\r\nSubject: Formen\r\nMIME-Version: 1.0\r\n"
           "Content-Type: " +
           contentType + "\r\n\r\n";
}

// Each shape holds a file named `name` (its part's Content-Disposition says
// "filename=<name>"), the messages that wrap it walked only when the check sees them.
inline std::vector<Shape> MessageShapes(const std::string& name) {
    const std::string inner = InnerMail(name);
    return {
        {"the mail is a message/rfc822", Head("message/rfc822") + inner},
        {"the mail is a message/global", Head("message/global") + inner},
        {"the mail is a message/partial",
         Head("message/partial; id=\"teil@outside.test\"; number=1; total=1") + inner},
        {"a digest part without a type",
         Head("multipart/digest; boundary=d") + "--d\r\n\r\n" + inner + "--d--\r\n"},
        {"a digest part whose message names the file", Head("multipart/digest; boundary=d") +
                                                           "preamble\r\n--d\r\n\r\nSubject: innen\r\n"
                                                           "Content-Disposition: attachment; filename=" +
                                                           name + "\r\n\r\nTVqQ\r\n--d--\r\n"},
        {"a part of a type the check cannot read",
         Head("multipart/mixed; boundary=b") +
             "--b\r\nContent-Type: text/plain\r\n\r\nSiehe unten\r\n"
             "--b\r\nContent-Type: (weitergeleitet) message/rfc822\r\n\r\n" +
             inner + "--b--\r\n"},
        {"a mail of a type the check cannot read", Head("\"message/rfc822\"") + inner},
    };
}

// What readers show of a file inside a text: uuencoded ("begin 644 name") and yEnc
// ("=ybegin ... name=name") blocks in a text body.
inline std::string UuencodedBlock(const std::string& name) {
    return "begin 644 " + name + "\r\n$5%9004``\r\n`\r\nend\r\n";
}
inline std::string YencBlock(const std::string& name) {
    return "=ybegin line=128 size=4 name=" + name + "\r\nabcd\r\n=yend size=4 crc32=8587d865\r\n";
}

}  // namespace hiding
