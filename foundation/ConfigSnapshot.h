// The configuration as last loaded, shared by the service thread and the thread of the
// control handler: the settings and the SMTP servers. A reload publishes a new snapshot
// in one step; a reader keeps the one it took for as long as it uses it, so it never
// sees half of a reload. Run-time fields that change while the service runs are not
// kept here.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/ConfigRecords.h"

struct ConfigSnapshot {
    ConfigStructTag Settings;
    SMTPStructList SMTPServers;  // active servers, in configuration order
};

// The current snapshot; never null. Before the first publication: settings all zero.
std::shared_ptr<const ConfigSnapshot> CurrentConfig();

// Makes `settings` and `servers` the current snapshot.
void PublishConfig(ConfigStructTag settings, SMTPStructList servers);

// When each SMTP server was last used for a send, by its id: kept beside the snapshots,
// since a reload may replace the server list while a send is under way. A reload keeps
// the entries of the ids it still holds. 0 for an id without an entry.
void SetSmtpLastUseTime(int id, int64_t time);
int64_t GetSmtpLastUseTime(int id);
