// A minimal HTML 4.0 page around a text, for mails and files that show plain text in a
// browser. Every line that these routines write ends in "\r\n":
//
//   <!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.0 Transitional//EN">
//   <html>
//   <head>
//   <title>TITLE</title>                          (only with a title)
//   <meta name="generator" content="GENERATOR">   (only with a generator)
//   </head>
//   <body>
//   <p style="font-family: FONT">                 (<p> without a font family)
//   <small>                                       (only when small)
//   TEXT, its line breaks as <br>
//   </small>                                      (only when small)
//   </p>
//   </body>
//   </html>
//
// Title, generator and font family are plain texts and get "&", "<", ">" and the double
// quote escaped; the page text is HTML already and goes in as it stands.
#pragma once

#include <string>
#include <string_view>

// "\r\n", "\r" and "\n" each become "<br>".
std::string TextToHtmlLineBreaks(std::string_view text);

std::string BuildHtmlPageHead(std::string_view title, std::string_view generator, std::string_view fontFamily,
                              bool small);
std::string BuildHtmlPageEnd(bool small);

// Head, the text with its line breaks as "<br>", a line end, and the end.
std::string BuildHtmlPage(std::string_view text, std::string_view title, std::string_view generator,
                          std::string_view fontFamily, bool small);
