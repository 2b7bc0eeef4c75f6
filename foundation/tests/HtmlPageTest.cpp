/*
 * Tests the HTML page helpers. TextToHtmlLineBreaks turns each CR, LF or CRLF into one <br>.
 * BuildHtmlPage wraps text in a fixed HTML 4.0 document of CRLF lines and adds title, generator
 * meta, font style and a <small> block only when they are given. BuildHtmlPageHead escapes its
 * plain-text arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/HtmlPage.h"

TEST(HtmlPage, LineBreaksOfEveryKindBecomeOneBreakEach) {
    // Only CR directly followed by LF is one pair. So "\n\r" gives two breaks, and "\r\r\n" is a
    // lone CR and then a pair.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"one line", "one line"},
        {"a\r\nb", "a<br>b"},
        {"a\nb\rc", "a<br>b<br>c"},
        {"a\n\rb", "a<br><br>b"},
        {"a\r\r\nb", "a<br><br>b"},
        {"end\r\n", "end<br>"},
        {"\r", "<br>"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(TextToHtmlLineBreaks(text), expected);
}

TEST(HtmlPage, FullPageWithEveryPart) {
    EXPECT_EQ(BuildHtmlPage("Zeile 1\r\nZeile 2", "Bericht", "Zorvan", "Arial", true),
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n"
              "<html>\r\n"
              "<head>\r\n"
              "<title>Bericht</title>\r\n"
              "<meta name=\"generator\" content=\"Zorvan\">\r\n"
              "</head>\r\n"
              "<body>\r\n"
              "<p style=\"font-family: Arial\">\r\n"
              "<small>\r\n"
              "Zeile 1<br>Zeile 2\r\n"
              "</small>\r\n"
              "</p>\r\n"
              "</body>\r\n"
              "</html>\r\n");
}

TEST(HtmlPage, BarePageLeavesOutWhatIsNotGiven) {
    // Empty title, generator and font plus false leave out title, meta, style and <small>, keeping
    // a bare <p>.
    EXPECT_EQ(BuildHtmlPage("x", "", "", "", false),
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n"
              "<html>\r\n<head>\r\n</head>\r\n<body>\r\n<p>\r\nx\r\n</p>\r\n</body>\r\n</html>\r\n");
}

TEST(HtmlPage, PlainTextsInTheHeadCannotBreakTheMarkup) {
    // Without escaping, the quote in the generator text would close the content attribute and
    // start a new one.
    const std::string head = BuildHtmlPageHead("a<b> & c", "x\" onload=\"y", "\"Times\"", false);
    EXPECT_NE(head.find("<title>a&lt;b&gt; &amp; c</title>"), std::string::npos) << head;
    EXPECT_NE(head.find("content=\"x&quot; onload=&quot;y\">"), std::string::npos) << head;
    EXPECT_NE(head.find("<p style=\"font-family: &quot;Times&quot;\">"), std::string::npos) << head;
}
