#include "config/ServerListPage.h"

#include <QLabel>

#include "foundation/RunTimeFiles.h"

namespace {

constexpr int kPageWidth = 584;
constexpr int kPageHeight = 347;
constexpr int kPOPCounter = 1044;
constexpr int kSMTPCounter = 1045;

// The frame of the page; the lists and their buttons come with the page's own change.
const ControlTemplate kServerListPageTemplate[] = {
    {1169, ControlKind::GroupBox, 4, 4, 576, 220, "Empfang - POP und IMAP Postfächer"},
    {kPOPCounter, ControlKind::Static, 8, 194, 568, 10, "", kCtlSunken},
    {1170, ControlKind::GroupBox, 4, 226, 576, 116, "Versand - SMTP Server"},
    {kSMTPCounter, ControlKind::Static, 8, 312, 568, 10, "", kCtlSunken},
};

const ResizeMapEntry kServerListPageResizeMap[] = {{-1, 0}};

}  // namespace

ServerListPage::ServerListPage(const LanguageClass& language, ConfigStructTag& settings, QWidget* parent)
    : ConfigPage(parent), language_(language), settings_(settings) {}

PageTemplate ServerListPage::Template() {
    return PageTemplate{kServerListPageTemplate, kServerListPageResizeMap, kPageWidth, kPageHeight};
}

void ServerListPage::UpdatePOPCount() {
    Controls().As<QLabel>(kPOPCounter)->setText(QString::fromUtf8("%1 Einträge").arg(mailboxes_.size()));
}

void ServerListPage::UpdateSMTPCount() {
    Controls()
        .As<QLabel>(kSMTPCounter)
        ->setText(
            QString::fromUtf8("%1 Einträge, %2 Domänen").arg(servers_.size()).arg(CountDomains(servers_)));
}
