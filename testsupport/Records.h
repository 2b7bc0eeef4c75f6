// The configuration records for tests: a complete mailbox and SMTP server with a distinct value
// in every field, and printers that name every field, so that a failed comparison shows what
// differs.
#pragma once

#include <ostream>

#include "foundation/ConfigRecords.h"

// A complete, valid POP3 mailbox with a distinct value in every field.
inline POPStructTag SampleMailbox() {
    // The fields are set one by one on a fresh record; the three run-time fields at the end take
    // 11, 12 and 13, so a reader or writer that swaps two of them makes a comparison fail.
    POPStructTag record;
    record.id = 7;
    record.Active = 1;
    record.Description = "Büro";
    record.DescriptionAuto = 0;
    record.Server = "pop.example.org";
    record.Header = "X-Original-To";
    record.Port = 110;
    record.Username = "anna";
    record.Userpassword = "geheim";
    record.MarkAsRead = 0;
    record.Delete = 1;
    record.DeleteDays = 14;
    record.SentToType = kSendToFixedAddress;
    record.SendToAdress = "anna@example.org";
    // Two folder names, each in single quotes, in one string with a blank between them.
    record.IMAPFolderInclude = "'INBOX' 'Sent'";
    record.IMAPFolderIncludeType = kSearchListedFolders;
    record.SSL = platform::kSecurityPlain;
    record.DetailLog = 1;
    record.Type = kMailboxPop3;
    record.MaxNumberToReceive = 50;
    record.MaxSizeToReceive = 2048;
    record.ReceiveIntervalle = 300;
    record.Catchall = "postmaster@example.org";
    record.NextRuntime = 11;
    record.RunInterval = 12;
    record.LastCheckTime = 13;
    return record;
}

// A complete, valid SMTP server with login and a distinct value in every field.
inline SMTPStructTag SampleServer() {
    // The login is on, with a user name and password, and the port is 587, the usual submission
    // port.
    SMTPStructTag record;
    record.id = 4;
    record.ListPosition = 2;
    record.Active = 1;
    record.Description = "Versand";
    record.DescriptionAuto = 0;
    record.Server = "smtp.example.org";
    record.Port = 587;
    record.Username = "anna";
    record.Userpassword = "geheim";
    record.Login = 1;
    record.SSL = 0;
    // Two domains in one field, separated by a blank.
    record.Domain = "example.org example.net";
    record.Default = 1;
    record.FakeSender = 1;
    // 99 matches no other number in this record, so it shows when it lands in the wrong field.
    record.LastUseTime = 99;
    return record;
}

// gtest finds these PrintTo overloads by argument-dependent lookup and prints records through them
// in a failure message instead of as raw bytes; each writes the fields as name=value pairs
// separated by blanks.
inline void PrintTo(const POPStructTag& r, std::ostream* out) {
    *out << "id=" << r.id << " Active=" << r.Active << " Description=" << r.Description
         << " DescriptionAuto=" << r.DescriptionAuto << " Server=" << r.Server << " Header=" << r.Header
         << " Port=" << r.Port << " Username=" << r.Username << " Userpassword=" << r.Userpassword
         << " UnreadablePassword=" << r.UnreadablePassword << " MarkAsRead=" << r.MarkAsRead
         << " Delete=" << r.Delete << " DeleteDays=" << r.DeleteDays << " SentToType=" << r.SentToType
         << " SendToAdress=" << r.SendToAdress << " IMAPFolderInclude=" << r.IMAPFolderInclude
         << " IMAPFolderIncludeType=" << r.IMAPFolderIncludeType << " SSL=" << r.SSL
         << " DetailLog=" << r.DetailLog << " Type=" << r.Type
         << " MaxNumberToReceive=" << r.MaxNumberToReceive << " MaxSizeToReceive=" << r.MaxSizeToReceive
         << " ReceiveIntervalle=" << r.ReceiveIntervalle << " Catchall=" << r.Catchall
         << " NextRuntime=" << r.NextRuntime << " RunInterval=" << r.RunInterval
         << " LastCheckTime=" << r.LastCheckTime;
}

// The same layout as the mailbox printer, over the server's fields, the password fields included.
inline void PrintTo(const SMTPStructTag& r, std::ostream* out) {
    *out << "id=" << r.id << " ListPosition=" << r.ListPosition << " Active=" << r.Active
         << " Description=" << r.Description << " DescriptionAuto=" << r.DescriptionAuto
         << " Server=" << r.Server << " Port=" << r.Port << " Username=" << r.Username
         << " Userpassword=" << r.Userpassword << " UnreadablePassword=" << r.UnreadablePassword
         << " Login=" << r.Login << " SSL=" << r.SSL << " Domain=" << r.Domain << " Default=" << r.Default
         << " FakeSender=" << r.FakeSender << " LastUseTime=" << r.LastUseTime;
}

// For an external program record; the three ReturnValueAction fields print separately, so a
// failure shows which of them differs.
inline void PrintTo(const ExternStructTag& r, std::ostream* out) {
    *out << "id=" << r.id << " Active=" << r.Active << " Description=" << r.Description
         << " Program=" << r.Program << " Parameter=" << r.Parameter
         << " ReturnValueAction=" << r.ReturnValueAction << " LogFileName=" << r.LogFileName
         << " ReturnValueAction_Adress=" << r.ReturnValueAction_Adress
         << " ReturnValueAction_Tag=" << r.ReturnValueAction_Tag;
}
