#include "config/ExternalPage.h"

// Placeholder bodies; the page fills them.
ExternalPage::ExternalPage(const LanguageClass& language, ConfigStructTag& settings, const DialogUnits& units,
                           QWidget* parent)
    : ConfigPage(parent), language_(language), settings_(settings), units_(units) {}
PageTemplate ExternalPage::Template() { return {}; }
void ExternalPage::FillExternList() {}
void ExternalPage::UpdateControlStates() {}
void ExternalPage::ShowAttachments(const ConfigStructTag&) {}
void ExternalPage::ReadAttachments(ConfigStructTag&) const {}
void ExternalPage::InitPage() {}
