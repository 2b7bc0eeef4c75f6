// The configuration dialog: the whole configuration file on three pages of one tab control,
// read once when the dialog opens and written on OK in one replace, after warnings about
// doubtful settings. Cancel writes nothing.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "config/kit/DialogTemplate.h"
#include "config/kit/ResizableDialog.h"
#include "foundation/ConfigRecords.h"
#include "platform/Ini.h"

class ExternalPage;
class GeneralPage;
class LanguageClass;
class ServerListPage;
class TabControl;

class ConfigDialog : public ResizableDialog {
    Q_OBJECT
  public:
    // The controls' ids in the dialog's template; the tab control holds the pages.
    enum Id : int {
        kOk = 1,
        kCancel = 2,
        kManual = 1001,
        kFeedback = 1003,
        kTabArea = 1025,
    };

    // The dialog's controls, size, font and resize map; the pages have templates of their own.
    static const DialogTemplate& Template();

    // `units` of the template's font; tests give fixed ones.
    explicit ConfigDialog(const DialogUnits& units, QWidget* parent = nullptr);

    // Reads `configFile` (a missing one gives the defaults), builds the pages and shows every
    // value. False, after telling the user, when the file or its key file exists but cannot be
    // read, or a page cannot be made: OK would then write defaults over the configuration.
    // `language` must outlive the dialog.
    bool Open(const std::string& configFile, const LanguageClass& language);
    // Open, then the dialog modally through RunChildDialog: Accepted once the configuration
    // was written, Rejected after Cancel or when it could not be opened.
    int RunDialog(const std::string& configFile, const LanguageClass& language);

    // Reads the pages back, warns about doubtful settings and writes the whole file. When
    // another writer changed the file since the dialog read it, asks before overwriting that.
    // False when nothing was written (an answer other than Yes, no active SMTP server, a
    // failed write, which is reported); the pages keep every edit then.
    bool SaveConfiguration();

    // OK: closes only once the configuration is written.
    void accept() override;

    const DialogControls& Controls() const { return controls_; }
    TabControl* Tabs() const { return tabs_; }
    ServerListPage* ListPage() const { return listPage_; }
    GeneralPage* SettingsPage() const { return generalPage_; }
    ExternalPage* ProgramsPage() const { return externalPage_; }
    const ConfigStructTag& Settings() const { return settings_; }

    static int CountActivePOP(const POPStructList& mailboxes);
    static int CountActiveSMTP(const SMTPStructList& servers);
    static bool HasActiveDefaultSMTP(const SMTPStructList& servers);

  private:
    bool AddPages();
    void TransferConfigToPages(const platform::IniSnapshot& file);
    // One message naming the records whose stored passwords did not decrypt, if any.
    void ReportUnreadablePasswords();
    // The warnings' text, "" without any; empty optional when no SMTP server is active.
    std::optional<QString> Warnings() const;
    void OnTabChanged(int index);
    void OnManual();
    void OnFeedback();
    void EnableLinks();

    DialogUnits units_;
    DialogControls controls_;
    TabControl* tabs_ = nullptr;
    ServerListPage* listPage_ = nullptr;
    GeneralPage* generalPage_ = nullptr;
    ExternalPage* externalPage_ = nullptr;
    ConfigStructTag settings_;
    std::string configFile_;
    // The version of the file the pages show, moved on by the program's own writes (the
    // test mail's history): only another writer's change makes OK ask.
    std::optional<platform::IniSnapshot> shown_;
    const LanguageClass* language_ = nullptr;
};

// The dialog units of the configuration dialog's template font.
DialogUnits ConfigDialogUnits();
