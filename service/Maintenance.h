// Archive and clean-up of old day logs and archive days.
//
// Folder searches take the entries in byte order of their names, so a run does the same
// thing in the same order on every file system. A day's age comes from the first six
// characters of its name ("yymmdd", two digits each) against the service clock; a name
// whose first six characters are not all digits counts as 0 days old and is never
// deleted by age.
#pragma once

#include <string>

// Packs one file, or the files of one folder matching a pattern with "*" ("<folder>/*.*"),
// into `zipFile`, adding to an existing archive. With `deleteAfterZip` 1 the files
// that the archive now holds are deleted afterwards, and with a pattern the folder too
// when nothing else is left in it. An existing archive that cannot be read is never
// replaced, and a failed packing deletes nothing. A file the archive holds already (a
// packing that stopped before its deletion) is not added again, only deleted.
void CompressByFilter(const std::string& zipFile, const std::string& filesToCompress, int deleteAfterZip);

// The configured clean-up: deletes old day logs, log ZIPs, archive ZIPs and archive day
// folders, and packs day logs (all but the current one) and archive day folders.
void HandleOldLogFiles();
