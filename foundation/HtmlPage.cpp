/*
 * Wraps a text in a complete HTML 4.0 page. BuildHtmlPage joins a head, the text with each line
 * break turned into "<br>", a CRLF, and the matching end. Title, generator and font family are
 * escaped; the body text is not. Head and end must get the same `small` flag so that "<small>"
 * gets closed.
 */
#include "foundation/HtmlPage.h"

namespace {

// Turns & < > and the double quote into entities and copies every other byte, the single quote
// included; for example a<b becomes a&lt;b.
std::string EscapeHtml(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                result += "&amp;";
                break;
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '"':
                result += "&quot;";
                break;
            default:
                result.push_back(c);
        }
    }
    return result;
}

}  // namespace

std::string TextToHtmlLineBreaks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // Treats a CR followed by LF as one break, so "a\r\nb" becomes "a<br>b" rather than
            // "a<br><br>b"; a lone CR or a lone LF also gives one "<br>".
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            result += "<br>";
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

std::string BuildHtmlPageHead(std::string_view title, std::string_view generator, std::string_view fontFamily,
                              bool small) {
    std::string page =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n"
        "<html>\r\n"
        "<head>\r\n";
    if (!title.empty()) page += "<title>" + EscapeHtml(title) + "</title>\r\n";
    if (!generator.empty()) page += "<meta name=\"generator\" content=\"" + EscapeHtml(generator) + "\">\r\n";
    page += "</head>\r\n<body>\r\n";
    page += fontFamily.empty() ? std::string("<p>\r\n")
                               : "<p style=\"font-family: " + EscapeHtml(fontFamily) + "\">\r\n";
    if (small) page += "<small>\r\n";
    return page;
}

std::string BuildHtmlPageEnd(bool small) {
    std::string page;
    if (small) page += "</small>\r\n";
    page += "</p>\r\n</body>\r\n</html>\r\n";
    return page;
}

std::string BuildHtmlPage(std::string_view text, std::string_view title, std::string_view generator,
                          std::string_view fontFamily, bool small) {
    return BuildHtmlPageHead(title, generator, fontFamily, small) + TextToHtmlLineBreaks(text) + "\r\n" +
           BuildHtmlPageEnd(small);
}
