// Reading and writing the syntax of header values: RFC 5322 address lists, RFC 2045
// parameters with their RFC 2231 forms, RFC 2047 encoded words (decoded for checks
// only: the mail itself is never decoded), and quoted strings.
//
// Every reader takes any bytes, however broken, and gives its best reading without
// failing; 8-bit bytes count as text (RFC 6532).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One entry of an address list: the entry as written (display name, comments and
// angle brackets included, trimmed of surrounding blanks and line breaks) and its
// plain address ("local@domain", comments removed; "" when the entry holds none).
struct AddressEntry {
    std::string text;
    std::string addrSpec;
};

// The entries of an address list: bare addresses, "Name <addr>", quoted names with
// "<", "," or "@" inside the quotes, comments, and groups ("team: a@x, b@y;" gives its
// members; an empty group gives none). Entries are separated by commas (or ';') outside
// quotes, comments and angle brackets. A missing comma is read as one after a closed
// "<...>" ("<a@x> <b@y>" is two entries) and after a complete bare address ("a@x b@y");
// a bare address in front of "<...>" is its display name ("a@x <a@x>" is one entry).
// A quote, comment or "[" that never closes is ordinary text, so the rest is still read;
// an unclosed "<" ends at the next comma. An entry without an plain address is left out.
std::vector<AddressEntry> ParseAddressList(std::string_view value);

// The plain address of one entry as ParseAddressList gives it: the address in angle brackets
// when there are any outside quotes and comments, else the bare address; quoted parts
// and comments are skipped; obsolete routes ("<@a,@b:x@y>") are dropped and a quoted local
// part keeps its quotes. Angle brackets without an '@' inside give their content ("" for
// "<>"). "" for an empty entry; an entry that holds no address comes back trimmed as it is.
std::string AddrSpecOf(std::string_view entry);

// The value of parameter `name` (case-insensitive) in a header value such as
// `attachment; filename="a b.pdf"`: a quoted string (unescaped) or a token; the RFC 2231
// forms name*=charset'lang'%XX..., name*0=, name*1*=... are joined and percent-decoded
// (bytes as they are; no character set conversion). Only the named parameter is ever
// returned, never part of another one. The RFC 2231 forms win over a plain one; sections
// join in numeric order. Comments are skipped; an unquoted value runs to the next ';'
// (inner blanks kept: "filename=my file.pdf"); a quote that never closes runs to the end.
// nullopt when the parameter is not there.
std::optional<std::string> GetMimeParameter(std::string_view headerValue, std::string_view name);

// Every value parameter `name` may be read as, for checks that must see what any reader
// sees: each plain and each RFC 2231 form (percent-decoded bytes) and the joined
// continuations, with the charset each one names ("" for none); in the order written.
// `quoted`: the value was written as a quoted string or percent-encoded (RFC 2231 forms),
// so no blank in it ends it.
struct ParameterForm {
    std::string value;
    std::string charset;
    bool quoted = false;
};
std::vector<ParameterForm> GetMimeParameterForms(std::string_view headerValue, std::string_view name);

// The forms of GetMimeParameterForms, and those of a loose reading as sloppy readers make
// it: `name=` (or an RFC 2231 form of it) counts wherever it begins a word, after a blank or
// a ';', whatever quotes or comments stand around it (after a missing ';', inside another
// parameter's quotes); its value runs to the next quote when it begins with one (also read
// to the next ';' without its quotes), else to the next ';', and always ends where the next
// such `name=` begins. Each form once.
std::vector<ParameterForm> GetParameterReadings(std::string_view headerValue, std::string_view name);

// The header value with every form of the named parameters removed (name, name*, name*0,
// name*0*, ... for each name, case-insensitive), the rest (the leading value, the other
// parameters and their order) kept as written; when something was removed, a ';' and
// blanks left at the end go. A quoted value that never closes is closed, so that a
// parameter the caller appends is read as one.
std::string RemoveMimeParameters(std::string_view headerValue, const std::vector<std::string>& names);

// A quoted string for a header: '"' + value with "\" and '"' escaped + '"'; CR, LF and
// NUL become blanks.
std::string QuoteHeaderValue(std::string_view value);

// The text with RFC 2047 encoded words (=?charset?B?...?= and =?charset?Q?...?=) decoded
// to their bytes; blanks between two adjacent encoded words dropped. Malformed words stay
// as written.
std::string DecodeEncodedWords(std::string_view text);

// The bytes of a base64 text as lenient readers decode it: characters outside the alphabet
// are skipped, the text ends at the first "=", and a last incomplete group gives what bytes
// it holds.
std::string DecodedBase64(std::string_view text);

// Every reading of a name as mail readers may show it, each once, "" left out: as written;
// an unquoted one also up to its first blank; converted from its RFC 2231 charset; with its
// RFC 2047 encoded words decoded, to bytes and from each word's charset, strictly and as
// lenient readers decode malformed words (blanks inside, no "?=" at the end, broken base64);
// and each of these without what readers drop or cut at: controls, quotes and angle brackets
// taken out, cut at the first control, and without blanks, invisible characters (UTF-8, or a
// Latin-1 byte), dots, quotes and brackets at its end. When `unclear` is given, it is set
// when a charset is one the system's converter does not know: readers know aliases of their
// own, so no reading here rules out what they show.
std::vector<std::string> NameReadings(const ParameterForm& form, bool* unclear = nullptr);

// The text as UTF-8: well-formed UTF-8 as it is, anything else read as Windows-1252 (the
// 8-bit charset most mail programs write without saying so).
std::string AsUtf8(std::string_view text);

// Whether readers may show a name differently from this reading: a control character in
// it, an invisible or blank-like character at its end (no-break space and the like, which
// some readers strip), or an extension holding quotes, brackets or other delimiters that
// some readers drop ("<evil.exe>").
bool NameIsUnclear(std::string_view name);

// Whether a boundary reading may be read differently by other readers: control or 8-bit
// bytes, quotes, angle brackets, a backslash, or an encoded word in it.
bool BoundaryIsUnclear(std::string_view boundary);

// Whether the parameters of a header value read the same in every reader: the leading
// value without quotes or comments, and each parameter a token or one quoted string (no
// ';' inside it) with nothing but blanks after it. Comments, quotes that start inside a
// token or never close, text after a closing quote and attributes that are not tokens
// make readers disagree on where a parameter ends.
bool ParametersAreClear(std::string_view headerValue);
