// The SMTP server dialog, driven through its controls with the seams scripted and a scripted
// server probe that answers on the worker's thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionTitleBar>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/SmtpServerDialog.h"
#include "config/tests/GuiTestSupport.h"
#include "config/tests/MailboxDialogTestSupport.h"
#include "config/tests/ScriptedProbe.h"
#include "foundation/LanguageClass.h"
#include "testsupport/DialogTyping.h"
#include "testsupport/Records.h"

namespace {

// Dialog units handed to every dialog that Run builds; only the Screenshot test measures its own
// units from a template font instead.
constexpr DialogUnits kUnits{6, 13};
// Upper bound for each wait on the probe's answer or on a shown box, so a missing answer fails an
// expectation instead of hanging the run.
constexpr int kWaitMs = 5000;
using Step = ConnectionProbe::Step;

// `count` keys typed, each with its text (also one that has no key code of its own).
void TypeRepeated(QWidget* widget, const QString& text, int count) {
    // Each press goes through sendEvent, which delivers it synchronously, so the field's own input
    // check has run before the next key; no key release is sent.
    for (int i = 0; i < count; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
        QApplication::sendEvent(widget, &press);
    }
}

// Controls are found by object name, "c" followed by the control id, so a lookup yields null when
// no check box carries that name.
QCheckBox* Box(const QDialog& dialog, int id) {
    return dialog.findChild<QCheckBox*>(QStringLiteral("c%1").arg(id));
}

// Keeps the combo's order, so comparing against a literal list also checks how the proposals are
// sorted.
QStringList Items(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items.push_back(combo->itemText(i));
    return items;
}

// Each test gets a fresh fixture: German texts, an empty server list, recorded seams, and a probe
// script limited to SMTP that every dialog built in the test shares.
class SmtpServerDialogTest : public testing::Test {
  protected:
    // The prompt hook is installed on Seams() before every test, which also undoes the real prompt
    // one test puts there.
    void SetUp() override {
        // The empty-domain question is answered by `answer`; every message is recorded.
        Seams().prompt = [this](QWidget* owner, const QString& text, const QString& caption,
                                QMessageBox::Icon, QMessageBox::StandardButtons buttons,
                                QMessageBox::StandardButton defaultButton) {
            // Owner, text, caption, buttons and default are kept so tests can compare the exact
            // message and how it was asked.
            seams.prompts.push_back({owner, text, caption, buttons, defaultButton});
            // Only a question that offers Yes receives `answer`, which is No by default and so
            // keeps the dialog open; every other message counts as acknowledged with Ok.
            return buttons.testFlag(QMessageBox::Yes) ? answer : QMessageBox::Ok;
        };
    }

    // Builds a new dialog for each call and runs it on `record`. `act` is reached through
    // seams.onChild with the dialog being run, and the tests read Run's return value as the
    // dialog's result.
    int Run(SMTPStructTag& record, const std::function<int(SmtpServerDialog&)>& act,
            const std::string& makerServer = "") {
        // The only dialog Run opens is an SmtpServerDialog, which the cast relies on; the lambda
        // holds `act` by reference, so it serves only while Run is running.
        seams.onChild = [&](QDialog& dialog) { return act(static_cast<SmtpServerDialog&>(dialog)); };
        // All probes come from the fixture's single script, so calls from successive Runs
        // accumulate in script->Calls() and tests read the newest with back().
        SmtpServerDialog dialog(kUnits, makerServer, ScriptedProbes(script));
        // The record is edited in place; `list` and `language` are fixture fields, so a test sets
        // `list` before calling Run.
        return dialog.RunDialog(record, list, language);
    }

    // Presses Test and waits for the answer; the message shown, or "" when none came.
    QString Test(SmtpServerDialog& dialog) {
        // The count is taken first so that only a message shown after this press counts as the
        // answer; earlier ones would otherwise end the wait at once.
        const size_t before = seams.prompts.size();
        Button(dialog, SmtpServerDialog::kTest)->click();
        // qWaitFor keeps the event loop running, which lets the answer posted from the worker's
        // thread arrive; on timeout an empty string is returned.
        if (!QTest::qWaitFor([&] { return seams.prompts.size() > before; }, kWaitMs)) return QString();
        // The newest message is the answer: the probe's result, or a field check that failed
        // before any probe started.
        return seams.prompts.back().text;
    }

    LanguageClass language = GermanTexts();
    SMTPStructList list;
    ScriptedSeams seams;
    QMessageBox::StandardButton answer = QMessageBox::No;
    std::shared_ptr<ProbeScript> script =
        std::make_shared<ProbeScript>(std::set<ProbeScript::Kind>{ProbeScript::Kind::Smtp});
};

// Four records go through one dialog each and must come back as shown, with only SSL and Login
// reduced to 0 or 1.
TEST_F(SmtpServerDialogTest, EveryFieldComesBackAsItWasShown) {
    SMTPStructTag plain = SampleServer();
    // With every switch cleared and the automatic description set, the opposite state of each
    // check box is also covered.
    plain.Login = 0;
    plain.FakeSender = 0;
    plain.Active = 0;
    plain.DescriptionAuto = 1;
    plain.Default = 0;
    SMTPStructTag ssl = SampleServer();
    ssl.SSL = 2;  // any SSL but 0 is the same to the service; written back as 1
    // A login only with 1, and SSL only with the login (SmtpConnectionOf): shown and written so.
    SMTPStructTag oddLogin = SampleServer();
    oddLogin.Login = 2;
    oddLogin.SSL = 1;
    // Each record gets its own dialog, and the untouched original is kept to compare against.
    for (const SMTPStructTag& original : {SampleServer(), plain, ssl, oddLogin}) {
        SMTPStructTag record = original;
        const int result = Run(record, [&](SmtpServerDialog& dialog) {
            EXPECT_EQ(Combo(dialog, SmtpServerDialog::kDescription)->currentText().toStdString(),
                      original.Description);
            EXPECT_EQ(Combo(dialog, SmtpServerDialog::kServer)->currentText().toStdString(), original.Server);
            EXPECT_EQ(Combo(dialog, SmtpServerDialog::kPort)->currentText(), QString::number(original.Port));
            EXPECT_EQ(Combo(dialog, SmtpServerDialog::kUser)->currentText().toStdString(), original.Username);
            EXPECT_EQ(Field(dialog, SmtpServerDialog::kPassword)->text().toStdString(),
                      original.Userpassword);
            // The stored password is filled in but masked.
            EXPECT_EQ(Field(dialog, SmtpServerDialog::kPassword)->echoMode(), QLineEdit::Password);
            EXPECT_EQ(Field(dialog, SmtpServerDialog::kDomain)->text().toStdString(), original.Domain);
            EXPECT_EQ(Box(dialog, SmtpServerDialog::kActive)->isChecked(), original.Active == 1);
            EXPECT_EQ(Box(dialog, SmtpServerDialog::kDescriptionAuto)->isChecked(),
                      original.DescriptionAuto == 1);
            EXPECT_EQ(Box(dialog, SmtpServerDialog::kLogin)->isChecked(), original.Login == 1);
            EXPECT_EQ(Box(dialog, SmtpServerDialog::kSsl)->isChecked(), SmtpEncrypted(original));
            // Any non-zero FakeSender shows as checked, while Login and Active count only when
            // they are exactly 1.
            EXPECT_EQ(Box(dialog, SmtpServerDialog::kFakeSender)->isChecked(), original.FakeSender != 0);
            return PressOK(dialog);
        });
        // PrintToString adds the failing record to the message, since all four share this loop.
        EXPECT_EQ(result, QDialog::Accepted) << ::testing::PrintToString(original);
        SMTPStructTag expected = original;
        // For example, `ssl` with SSL 2 is expected back with SSL 1, and `oddLogin` with Login 2
        // is expected back with Login 0.
        expected.SSL = SmtpEncrypted(original) ? 1 : 0;
        expected.Login = original.Login == 1 ? 1 : 0;
        EXPECT_EQ(record, expected);
    }
    // None of the four causes a message, so SampleServer's domain list is not empty and the
    // empty-domain question never comes up.
    EXPECT_TRUE(seams.prompts.empty());
}

TEST_F(SmtpServerDialogTest, ProposalsComeFromEveryServerOnceAndTextsAreLimitedInBytes) {
    SMTPStructTag other = SampleServer();
    other.Server = "mail.example.com";
    other.Port = 25;
    other.Username = "ANNA";  // the same proposal in other letters
    other.Description = "Zweiter";
    // The proposals are drawn from these two listed servers, not from the record being edited.
    list = {SampleServer(), other};
    SMTPStructTag record = SampleServer();
    Run(record, [&](SmtpServerDialog& dialog) {
        // Each value appears once, in ascending order.
        EXPECT_EQ(Items(Combo(dialog, SmtpServerDialog::kPort)), (QStringList{"25", "587"}));
        EXPECT_EQ(Items(Combo(dialog, SmtpServerDialog::kServer)),
                  (QStringList{"mail.example.com", "smtp.example.org"}));
        // The upper-case user name folds into the lower-case one, so only a single entry remains.
        EXPECT_EQ(Items(Combo(dialog, SmtpServerDialog::kUser)), QStringList{"anna"});
        EXPECT_EQ(Items(Combo(dialog, SmtpServerDialog::kDescription)), (QStringList{"Versand", "Zweiter"}));
        // A two-byte character that would pass the file's width is refused; a one-byte one fits.
        const struct {
            int id;
            int bytes;
        } limits[] = {{SmtpServerDialog::kPassword, 1023}, {SmtpServerDialog::kDomain, 10239}};
        for (const auto& limit : limits) {
            QLineEdit* field = Field(dialog, limit.id);
            // Fills the field to one byte under its limit with two-byte characters; for the
            // password, (1023 - 1) / 2 = 511 characters make 1022 bytes.
            field->setText(QString((limit.bytes - 1) / 2, QChar(u'\u00e4')));
            // A further two-byte character would make 1024 bytes, over the 1023-byte limit, so it
            // is refused and the text stays at 1022 bytes.
            TypeRepeated(field, QString(QChar(u'\u00f6')), 1);
            EXPECT_EQ(field->text().toUtf8().size(), limit.bytes - 1) << limit.id;
            // The first one-byte key reaches the limit exactly and the second is refused, which
            // leaves exactly `limit.bytes`.
            TypeRepeated(field, QStringLiteral("a"), 2);
            EXPECT_EQ(field->text().toUtf8().size(), limit.bytes) << limit.id;
        }
        // Rejecting ends the dialog without writing anything back.
        return int(QDialog::Rejected);
    });
}

TEST_F(SmtpServerDialogTest, SslNeedsTheLoginAndTheFieldsFollowTheirSwitches) {
    SMTPStructTag record = SampleServer();
    Run(record, [&](SmtpServerDialog& dialog) {
        QCheckBox* login = Box(dialog, SmtpServerDialog::kLogin);
        QCheckBox* ssl = Box(dialog, SmtpServerDialog::kSsl);
        // Setting SSL also sets the login it depends on.
        ssl->click();
        EXPECT_TRUE(ssl->isChecked());
        EXPECT_TRUE(login->isChecked());
        // Clearing the login also clears SSL.
        login->click();
        EXPECT_FALSE(login->isChecked());
        EXPECT_FALSE(ssl->isChecked());
        // Without a login, the user and password fields and their labels are disabled.
        for (int id : {SmtpServerDialog::kUser, SmtpServerDialog::kPassword, SmtpServerDialog::kUserLabel,
                       SmtpServerDialog::kPasswordLabel})
            EXPECT_FALSE(dialog.findChild<QWidget*>(QStringLiteral("c%1").arg(id))->isEnabled()) << id;
        ssl->click();  // SSL brings the login back
        EXPECT_TRUE(login->isChecked());
        for (int id : {SmtpServerDialog::kUser, SmtpServerDialog::kPassword, SmtpServerDialog::kUserLabel,
                       SmtpServerDialog::kPasswordLabel})
            EXPECT_TRUE(dialog.findChild<QWidget*>(QStringLiteral("c%1").arg(id))->isEnabled()) << id;
        // The port stays what it was.
        EXPECT_EQ(Combo(dialog, SmtpServerDialog::kPort)->currentText(), "587");

        // Switching the server off disables every setting, its label and its group, while the
        // listed buttons stay usable.
        Box(dialog, SmtpServerDialog::kActive)->click();
        for (int id :
             {SmtpServerDialog::kDescriptionAuto, SmtpServerDialog::kDomain, SmtpServerDialog::kUser,
              SmtpServerDialog::kPassword, SmtpServerDialog::kServer, SmtpServerDialog::kPort,
              SmtpServerDialog::kDescription, SmtpServerDialog::kSsl, SmtpServerDialog::kLogin,
              SmtpServerDialog::kUserLabel, SmtpServerDialog::kPasswordLabel,
              SmtpServerDialog::kDescriptionLabel, SmtpServerDialog::kServerLabel,
              SmtpServerDialog::kPortLabel, SmtpServerDialog::kDomainLabel, SmtpServerDialog::kDomainExample,
              SmtpServerDialog::kSmtpGroup, SmtpServerDialog::kDomainGroup})
            EXPECT_FALSE(dialog.findChild<QWidget*>(QStringLiteral("c%1").arg(id))->isEnabled()) << id;
        for (int id : {SmtpServerDialog::kFakeSender, SmtpServerDialog::kActive, SmtpServerDialog::kTest,
                       SmtpServerDialog::kOk, SmtpServerDialog::kCancel})
            EXPECT_TRUE(dialog.findChild<QWidget*>(QStringLiteral("c%1").arg(id))->isEnabled()) << id;
        return PressOK(dialog);
    });
    // The record takes what the boxes showed even though they were disabled: SSL and login on,
    // server off.
    EXPECT_EQ(record.SSL, 1);
    EXPECT_EQ(record.Login, 1);
    EXPECT_EQ(record.Active, 0);
}

TEST_F(SmtpServerDialogTest, TheAutomaticDescriptionFollowsWhatIsTyped) {
    SMTPStructTag other = SampleServer();
    other.Server = "mail.example.com";
    other.Port = 465;
    list = {other};
    SMTPStructTag record = SampleServer();
    // With the automatic description on, the description is built from user, server, port and SSL,
    // not taken from the record.
    record.DescriptionAuto = 1;
    Run(record, [&](SmtpServerDialog& dialog) {
        QComboBox* description = Combo(dialog, SmtpServerDialog::kDescription);
        // The format is user, " @ ", server, ":", port, then " (SMTP)", with " (SSL)" added when
        // SSL is on.
        EXPECT_EQ(description->currentText(), "anna @ smtp.example.org:587 (SMTP)");
        // While it is automatic, the description cannot be edited.
        EXPECT_FALSE(description->isEnabled());
        // A typed server name rebuilds the description, and so does clicking SSL.
        TypeInto(Combo(dialog, SmtpServerDialog::kServer), "relay.example.org");
        Box(dialog, SmtpServerDialog::kSsl)->click();
        EXPECT_EQ(description->currentText(), "anna @ relay.example.org:587 (SMTP) (SSL)");
        Box(dialog, SmtpServerDialog::kLogin)->click();  // no login: no user, and no SSL either
        EXPECT_EQ(description->currentText(), "relay.example.org:587 (SMTP)");
        // A server picked from the list does not rebuild it; a port does.
        Choose(Combo(dialog, SmtpServerDialog::kServer),
               Combo(dialog, SmtpServerDialog::kServer)->findText("mail.example.com"));
        // Picking a server from the list left the description as it was.
        EXPECT_EQ(description->currentText(), "relay.example.org:587 (SMTP)");
        Choose(Combo(dialog, SmtpServerDialog::kPort),
               Combo(dialog, SmtpServerDialog::kPort)->findText("465"));
        // Picking a port rebuilds the description, and the rebuilt text also takes up the server
        // picked before it.
        EXPECT_EQ(description->currentText(), "mail.example.com:465 (SMTP)");
        // Switched off and on, and with the automatic description cleared, nothing is rebuilt.
        Box(dialog, SmtpServerDialog::kActive)->click();
        EXPECT_EQ(description->currentText(), "mail.example.com:465 (SMTP)");
        Box(dialog, SmtpServerDialog::kActive)->click();
        Box(dialog, SmtpServerDialog::kDescriptionAuto)->click();
        // Clearing the automatic description makes the field editable, and typing no longer
        // changes it.
        EXPECT_TRUE(description->isEnabled());
        TypeInto(Combo(dialog, SmtpServerDialog::kServer), "x.example.org");
        EXPECT_EQ(description->currentText(), "mail.example.com:465 (SMTP)");
        return int(QDialog::Rejected);
    });
}

TEST_F(SmtpServerDialogTest, ChecksRunInOrderAndTheLoginFieldsOnlyWithLogin) {
    // The field name is placed at %1 in this message and in the next one.
    const QString check = QStringLiteral("Bitte geben Sie einen Wert für das Feld '%1' ein.");
    const QString number = QString::fromUtf8("Bitte geben Sie für das Feld '%1' eine Zahl größer als 0 ein.");
    // Each case empties fields until a different check fails first; the order they show is server,
    // description, password, user, then port, and only the first failure is reported.
    const struct {
        const char* what;
        std::function<void(SMTPStructTag&)> change;
        QString message;  // "" when OK passes
    } cases[] = {
        {"everything missing",
         [](SMTPStructTag& r) {
             r.Server = r.Description = r.Username = r.Userpassword = "";
             r.Port = 0;
         },
         check.arg("Server")},
        {"description", [](SMTPStructTag& r) { r.Description = r.Username = r.Userpassword = ""; },
         check.arg("Beschreibung")},
        {"password before user", [](SMTPStructTag& r) { r.Username = r.Userpassword = ""; },
         check.arg("Kennwort")},
        {"user", [](SMTPStructTag& r) { r.Username = ""; }, check.arg("Benutzername")},
        {"port", [](SMTPStructTag& r) { r.Port = 0; }, number.arg("Port")},
        {"no login, no user needed",
         [](SMTPStructTag& r) {
             // With the login off, an empty user and password pass the check.
             r.Login = 0;
             r.Username = r.Userpassword = "";
         },
         ""},
        // The checks hold while the server is switched off too.
        {"inactive",
         [](SMTPStructTag& r) {
             r.Active = 0;
             r.Server = "";
         },
         check.arg("Server")},
    };
    for (const auto& c : cases) {
        // The recorded messages are cleared so that each case sees only its own.
        seams.prompts.clear();
        SMTPStructTag record = SampleServer();
        c.change(record);
        const int result = Run(record, [&](SmtpServerDialog& dialog) { return PressOK(dialog); });
        // A failed check keeps the dialog open, so the run ends rejected with exactly that one
        // message.
        EXPECT_EQ(result, c.message.isEmpty() ? QDialog::Accepted : QDialog::Rejected) << c.what;
        EXPECT_EQ(seams.PromptTexts(), c.message.isEmpty() ? QStringList() : QStringList{c.message})
            << c.what;
    }
}

TEST_F(SmtpServerDialogTest, OkTakesOnlyPortsFrom1To65535) {
    // kPortCases pairs each typed port text with the message expected, empty when OK should
    // succeed.
    for (const PortCase& c : kPortCases) {
        // SCOPED_TRACE labels any failure with the text that was typed.
        SCOPED_TRACE(c.typed);
        seams.prompts.clear();
        SMTPStructTag record = SampleServer();
        const int result = Run(record, [&](SmtpServerDialog& dialog) {
            TypeInto(Combo(dialog, SmtpServerDialog::kPort), c.typed);
            return ClickOK(dialog);
        });
        const QString message = QString::fromUtf8(c.message);
        EXPECT_EQ(result, message.isEmpty() ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_EQ(seams.PromptTexts(), message.isEmpty() ? QStringList() : QStringList{message});
        if (message.isEmpty()) {
            // An accepted port is written back as the typed text's integer value.
            EXPECT_EQ(record.Port, QString(c.typed).toInt());
        }
    }
}

TEST_F(SmtpServerDialogTest, AnEmptyDomainListIsQuestionedAndBlanksAreFolded) {
    const QString question = QString::fromUtf8(
        "Sie haben das Feld 'Domänen' leer gelassen.\n"
        "Dort gehören die Maildomänen hin, für die dieser Server Mails annimmt, durch Leerzeichen getrennt "
        "(z. B. \"example.com example.org\"). Empfänger, die in den Kopfzeilen einer Mail gefunden werden, "
        "erhalten nur dann eine Kopie, wenn ihre Domäne bei einem SMTP-Server eingetragen ist.\n"
        "Wollen Sie fortfahren?");
    SMTPStructTag record = SampleServer();
    int result = Run(record, [&](SmtpServerDialog& dialog) {
        // Runs of blanks fold to single spaces and both ends are trimmed: "  a.de   b.de    c.de "
        // is written as "a.de b.de c.de".
        Field(dialog, SmtpServerDialog::kDomain)->setText("  a.de   b.de    c.de ");
        return PressOK(dialog);
    });
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(record.Domain, "a.de b.de c.de");
    // A non-empty list raises no question.
    EXPECT_TRUE(seams.prompts.empty());

    // No: the dialog stays open; the texts are written already, the check boxes not yet.
    record = SampleServer();
    result = Run(record, [&](SmtpServerDialog& dialog) {
        // Blanks alone count as an empty list, so the question is asked.
        Field(dialog, SmtpServerDialog::kDomain)->setText("   ");
        TypeInto(Combo(dialog, SmtpServerDialog::kServer), "neu.example.org");
        Box(dialog, SmtpServerDialog::kFakeSender)->click();
        // The No answer keeps the dialog open, so pressing OK does not accept it.
        EXPECT_EQ(PressOK(dialog), QDialog::Rejected);
        return dialog.result();
    });
    EXPECT_EQ(result, QDialog::Rejected);
    ASSERT_EQ(seams.prompts.size(), 1u);
    EXPECT_EQ(seams.prompts[0].text, question);
    EXPECT_EQ(seams.prompts[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(seams.prompts[0].caption, QApplication::applicationName());
    EXPECT_EQ(record.Domain, "");
    EXPECT_EQ(record.Server, "neu.example.org");
    // FakeSender keeps the sample's value even though its box was clicked, because check boxes are
    // written only after the question is passed.
    EXPECT_EQ(record.FakeSender, 1);

    // Answering Yes finishes OK, and this time the clicked box is written back, which the 0 below
    // shows.
    answer = QMessageBox::Yes;
    record = SampleServer();
    result = Run(record, [&](SmtpServerDialog& dialog) {
        Field(dialog, SmtpServerDialog::kDomain)->clear();
        Box(dialog, SmtpServerDialog::kFakeSender)->click();
        return PressOK(dialog);
    });
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(record.FakeSender, 0);
}

// The test asks what the service will do: TLS and the login only while "Anmelden" is set.
TEST_F(SmtpServerDialogTest, TheTestGivesTheProbeWhatTheServiceSends) {
    const struct {
        const char* what;
        std::function<void(SmtpServerDialog&)> act;
        // The fields are server, port, security, user and password, compared one by one against
        // the probe's last call.
        ConnectionProbe::Account expected;
    } cases[] = {
        {"login with SSL",
         [](SmtpServerDialog& d) { Box(d, SmtpServerDialog::kSsl)->click(); },
         {"smtp.example.org", 587, 1, "anna", "geheim"}},
        {"login without SSL", [](SmtpServerDialog&) {}, {"smtp.example.org", 587, 0, "anna", "geheim"}},
        {"no login, user left in the field",
         [](SmtpServerDialog& d) { Box(d, SmtpServerDialog::kLogin)->click(); },
         {"smtp.example.org", 587, 0, "", ""}},
    };
    for (const auto& c : cases) {
        SMTPStructTag record = SampleServer();
        Run(record, [&](SmtpServerDialog& dialog) {
            c.act(dialog);
            EXPECT_EQ(Test(dialog), "OK") << c.what;
            return int(QDialog::Rejected);
        });
        // Calls accumulate across runs through the shared script, so the last call belongs to this
        // case.
        const std::vector<ProbeScript::Call> calls = script->Calls();
        ASSERT_FALSE(calls.empty());
        const ConnectionProbe::Account& got = calls.back().account;
        EXPECT_EQ(got.server, c.expected.server) << c.what;
        EXPECT_EQ(got.port, c.expected.port) << c.what;
        EXPECT_EQ(got.security, c.expected.security) << c.what;
        EXPECT_EQ(got.user, c.expected.user) << c.what;
        EXPECT_EQ(got.password, c.expected.password) << c.what;
    }
    // A stored SSL without login, as an older file may hold it: the service sends plain.
    SMTPStructTag record = SampleServer();
    record.Login = 0;
    record.SSL = 1;
    Run(record, [&](SmtpServerDialog& dialog) {
        Test(dialog);
        return int(QDialog::Rejected);
    });
    // A stored SSL 1 without the login still reaches the probe as security 0 with no user.
    EXPECT_EQ(script->Calls().back().account.security, 0);
    EXPECT_EQ(script->Calls().back().account.user, "");
}

TEST_F(SmtpServerDialogTest, AStoredPasswordThatCannotBeReadIsNotUsedByTheTest) {
    const QString refusal = QString::fromUtf8(
        "Das gespeicherte Kennwort kann nicht gelesen werden. Bitte geben Sie das Kennwort neu ein.");
    SMTPStructTag record = SampleServer();
    record.Userpassword.clear();
    // With an empty Userpassword and a stored value it cannot read, the field shows a placeholder
    // and the test refuses before the probe is reached.
    record.UnreadablePassword = "c3RvcmVk";
    Run(record, [&](SmtpServerDialog& dialog) {
        EXPECT_EQ(Field(dialog, SmtpServerDialog::kPassword)->placeholderText(), "(nicht lesbar)");
        EXPECT_EQ(Test(dialog), refusal);
        // The refusal came from the dialog itself, since the probe was never called.
        EXPECT_TRUE(script->Calls().empty());
        // A password typed anew is used.
        Field(dialog, SmtpServerDialog::kPassword)->setText("neu");
        EXPECT_EQ(Test(dialog), "OK");
        return int(QDialog::Rejected);
    });
    // Exactly one call was made, the one with the newly typed password.
    ASSERT_EQ(script->Calls().size(), 1u);
    EXPECT_EQ(script->Calls()[0].account.password, "neu");
}

TEST_F(SmtpServerDialogTest, EachStepsFailureIsToldAndAFailedCheckTestsNothing) {
    const struct {
        Step failed;
        QString message;
    } cases[] = {
        {Step::None, QStringLiteral("OK")},
        {Step::Connect, QStringLiteral("Fehler beim verbinden zum SMTP Server (weg)")},
        {Step::Login, QStringLiteral("Fehler beim anmelden an den SMTP Server (weg)")},
    };
    for (const auto& c : cases) {
        // A failing step comes with an error text, which the message shows in parentheses after
        // that step's wording; Step::None means success.
        script->answer = {c.failed, c.failed == Step::None ? "" : "weg", "", 0, {}, {}};
        SMTPStructTag record = SampleServer();
        Run(record, [&](SmtpServerDialog& dialog) {
            EXPECT_EQ(Test(dialog), c.message);
            // Every answer box carries the program's name as its caption.
            EXPECT_EQ(seams.prompts.back().caption, QApplication::applicationName());
            return int(QDialog::Rejected);
        });
    }
    // The count is taken before a run whose field check fails.
    const size_t calls = script->Calls().size();
    SMTPStructTag record = SampleServer();
    // An empty server fails the check, so Test shows the check's message instead of probing.
    record.Server = "";
    Run(record, [&](SmtpServerDialog& dialog) {
        EXPECT_EQ(Test(dialog), QStringLiteral("Bitte geben Sie einen Wert für das Feld 'Server' ein."));
        return int(QDialog::Rejected);
    });
    // The short pause gives a wrongly started probe time to be recorded before the count is
    // compared.
    QTest::qWait(50);
    EXPECT_EQ(script->Calls().size(), calls);
}

TEST_F(SmtpServerDialogTest, WhileTheTestRunsItIsBusyAndCancelEndsItWithoutTheAnswer) {
    // With the script held, the probe call is made but does not return, as Returned() reaching 1
    // only after Release shows, so the dialog stays busy.
    script->Hold();
    SMTPStructTag record = SampleServer();
    const int result = Run(record, [&](SmtpServerDialog& dialog) {
        QAbstractButton* test = Button(dialog, SmtpServerDialog::kTest);
        test->click();
        // While busy, Test is disabled and relabelled and OK is disabled, and only Cancel can end
        // the dialog.
        EXPECT_TRUE(dialog.TestRunning());
        EXPECT_FALSE(test->isEnabled());
        EXPECT_EQ(test->text(), QString::fromUtf8("Test läuft..."));
        EXPECT_FALSE(Button(dialog, SmtpServerDialog::kOk)->isEnabled());
        EXPECT_TRUE(Button(dialog, SmtpServerDialog::kCancel)->isEnabled());
        // Waits until the probe has been called on the worker's thread, so Cancel meets a probe
        // that is still running.
        EXPECT_TRUE(QTest::qWaitFor([&] { return script->Calls().size() == 1; }, kWaitMs));
        // Cancel ends the running test at once, without waiting for the probe.
        Button(dialog, SmtpServerDialog::kCancel)->click();
        EXPECT_FALSE(dialog.TestRunning());
        return dialog.result();
    });
    EXPECT_EQ(result, QDialog::Rejected);
    // The probe is let return only after the dialog is gone, and its late result must show no
    // message.
    script->Release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return script->Returned() == 1; }, kWaitMs));
    QTest::qWait(100);  // time for an answer that should never come
    EXPECT_TRUE(seams.prompts.empty());

    // The next test of the same record is answered as usual, OK enabled again.
    script->answer = {};
    EXPECT_EQ(Run(record,
                  [&](SmtpServerDialog& dialog) {
                      Button(dialog, SmtpServerDialog::kTest)->click();
                      EXPECT_TRUE(QTest::qWaitFor([&] { return !seams.prompts.empty(); }, kWaitMs));
                      EXPECT_TRUE(Button(dialog, SmtpServerDialog::kTest)->isEnabled());
                      // Once the answer is in, the button gets its normal label back and OK works
                      // again.
                      EXPECT_EQ(Button(dialog, SmtpServerDialog::kTest)->text(), "&Testen");
                      EXPECT_TRUE(Button(dialog, SmtpServerDialog::kOk)->isEnabled());
                      return PressOK(dialog);
                  }),
              QDialog::Accepted);
    EXPECT_EQ(seams.PromptTexts(), QStringList{"OK"});
}

TEST_F(SmtpServerDialogTest, TheManualOpensItsPageOnTheMakersServer) {
    SMTPStructTag record = SampleServer();
    Run(record, [&](SmtpServerDialog& dialog) {
        // Without a maker server, the manual button is disabled.
        EXPECT_FALSE(Button(dialog, SmtpServerDialog::kManual)->isEnabled());
        return int(QDialog::Rejected);
    });
    Run(
        record,
        [&](SmtpServerDialog& dialog) {
            Button(dialog, SmtpServerDialog::kManual)->click();
            return int(QDialog::Rejected);
        },
        "hilfe.example.org");
    // With a maker server, one click opens one page whose address ends with that server and the
    // manual's path.
    ASSERT_EQ(seams.opened.size(), 1u);
    EXPECT_TRUE(seams.opened[0].endsWith(
        "hilfe.example.org/konfigurationsprogramm/dielistederpostfaecherundsmtpserver/smtp/index.html"))
        << seams.opened[0].toStdString();
}

// The room a title bar `width` wide leaves its caption beside the buttons a dialog's frame may
// carry (menu, minimise, maximise, close), as Qt's own title bar lays them out.
int CaptionRoom(const QWidget& window, int width) {
    // Lays out a title bar as Qt's style would and asks for the width left to the caption label.
    QStyleOptionTitleBar bar;
    // initFrom copies the window's font, palette and state, so the style measures as it would for
    // this box.
    bar.initFrom(&window);
    // The height is the style's own title bar height for this window.
    bar.rect = QRect(0, 0, width, window.style()->pixelMetric(QStyle::PM_TitleBarHeight, &bar, &window));
    // All the buttons are requested, so the room is what a frame carrying every one of them
    // leaves.
    bar.titleBarFlags = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint;
    return window.style()
        ->subControlRect(QStyle::CC_TitleBar, &bar, QStyle::SC_TitleBarLabel, &window)
        .width();
}

// The answer "OK" makes a small box; its caption, the program's name, still reads whole in a
// bold title font at the box's real width.
TEST_F(SmtpServerDialogTest, TheTestsAnswerBoxIsWideEnoughForItsCaption) {
    // The program's name is saved so it can be put back after a fixed name has been used for the
    // caption.
    const QString programName = QApplication::applicationName();
    QApplication::setApplicationName(QStringLiteral("Zorvan_Config"));
    // The real prompt puts up an actual message box, and the next SetUp installs the scripted one
    // again.
    Seams().prompt = RealSeams().prompt;
    struct Shown {
        QString text, caption;
        int width = 0, captionRoom = 0;
    };
    std::optional<Shown> shown;
    // A real box runs its own modal loop, so a timer polls every 10 ms for the active modal widget
    // to measure and close it.
    QTimer look;
    look.setInterval(10);
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer does nothing until a message box is the active modal widget and is exposed on
        // screen.
        if (!box || !QTest::qWaitForWindowExposed(box)) return;
        // The timer stops first, so only one box is measured and closed.
        look.stop();
        // frameGeometry includes the window frame, which is the width the title bar has to work
        // with.
        const int width = box->frameGeometry().width();
        shown = Shown{box->text(), box->windowTitle(), width, CaptionRoom(*box, width)};
        DialogShot(*box, QStringLiteral("smtp-test-answer"));
        // Return closes the box, which lets the test press finish and the wait below succeed.
        QTest::keyClick(box, Qt::Key_Return);
    });
    SMTPStructTag record = SampleServer();
    Run(record, [&](SmtpServerDialog& dialog) {
        // The dialog is shown so the answer box has a real window on screen to open over.
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        look.start();
        ClickId(dialog, SmtpServerDialog::kTest);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown.has_value(); }, kWaitMs));
        return int(QDialog::Rejected);
    });
    // The name is restored before the assertions, so a failing ASSERT cannot leave it changed.
    QApplication::setApplicationName(programName);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text, "OK");
    EXPECT_EQ(shown->caption, "Zorvan_Config");
    // The bold font of the MDI subwindow title bar stands in for the title bar font when measuring
    // the caption.
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    const QFontMetrics title(titleFont);
    // elidedText returns the caption unchanged only when it fits in the measured room; otherwise
    // the message reports both widths.
    EXPECT_EQ(title.elidedText(shown->caption, Qt::ElideRight, shown->captionRoom).toStdString(),
              shown->caption.toStdString())
        << "a box " << shown->width << " pixels wide leaves its caption " << shown->captionRoom;
}

// In the template font's own units, as a person sees them.
TEST_F(SmtpServerDialogTest, Screenshot) {
    // Units are measured from the template font instead of using kUnits, so the layout matches
    // what a user sees.
    const DialogUnits units = MeasureDialogUnits(TemplateFont("Tahoma", 8));
    // onChild is set here directly instead of through Run, so the dialog can be built with the
    // measured units and a maker server, which enables the manual button.
    seams.onChild = [&](QDialog& dialog) {
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_TRUE(SaveScreenshot(dialog, "config-smtp-server-dialog"));
        return int(QDialog::Rejected);
    };
    SmtpServerDialog dialog(units, "hilfe.example.org", ScriptedProbes(script));
    SMTPStructTag record = SampleServer();
    // The automatic description and SSL are switched on so the picture shows both states, with one
    // listed server to propose from.
    record.DescriptionAuto = 1;
    record.SSL = 1;
    dialog.RunDialog(record, {SampleServer()}, language);
}

}  // namespace
