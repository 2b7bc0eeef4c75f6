// Picks up mail files that other programs dropped into Queue/Temp and have not changed
// since the previous call, stores them as pairs of the origin "unknown" and sorts them.
void SearchUnhandledMails();
