// One POP3 mailbox connection of a download run: connect and log in, read the UID list
// once, then address every message by its UID. Every operation returns an error text,
// "" on success.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/StringListEasy.h"
#include "mail/TracedClients.h"

class MailClasses_POP : public MailConnection<CUT_POP3Client_UL> {
  public:
    MailClasses_POP();
    ~MailClasses_POP();

    // "Empty hostname", "Invalid port", "Empty Username", or
    // "Fehler beim verbinden zu \"<host>\" auf Port <port> (<reason>)". `securityMode` is a
    // mailbox's stored SSL (MailboxSecurity: SSL, STARTTLS, any other value plain).
    std::string ConnectPOP3Account(const std::string& host, int port, const std::string& user,
                                   const std::string& password, int securityMode);
    // Messages listed with a faulty UID (empty, too long, control characters) are counted
    // but have no ID: each is logged as left out.
    std::string ListMails();
    // The IDs in the order of the messages, without those of faulty UIDs.
    void GetMailIDs(CStringListEasy& ids) const;
    int GetMailCount() const { return listed_; }
    // 1-based message number of an ID, -1 when the list does not hold it.
    int GetMessageNumber(const std::string& id) const;
    // "" beyond the list and for a message with a faulty UID.
    std::string GetUIDByIndex(int position) const;

    std::string GetMailHeaderByID(const std::string& id, std::string& header);
    // `maxBytes` bounds the message (0: no limit of our own).
    std::string GetMailByID(const std::string& id, std::string& text, long long maxBytes = 0);
    std::string DeleteMailByID(const std::string& id);
    std::string GetMailSizeByID(const std::string& id, long long& size);

    std::string GetMailHeaderByNumber(int number, std::string& header);
    std::string GetMailByNumber(int number, std::string& text, long long maxBytes = 0);
    std::string DeleteMailByNumber(int number);
    std::string GetMailSizeByNumber(int number, long long& size);

    // "QUIT" (deletions commit only when the server confirms it) and close. "" when the
    // server confirmed, or when there was no connection.
    std::string Disconnect();

  private:
    // The listing stays in the client, in its compact form; here only how many of its
    // messages count (up to the first gap) and their numbers in the order of their IDs.
    int listed_ = 0;
    std::vector<uint32_t> byId_;
};
