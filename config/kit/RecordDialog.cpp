/*
 * Wiring helpers shared by the record dialogs: OK and Cancel of a built template, and a manual
 * button that opens a page on the maker's server and is enabled only while that page has an
 * address.
 */
#include "config/kit/RecordDialog.h"

#include "config/kit/QtText.h"
#include "foundation/MakerAddress.h"

void ConnectOkCancel(QDialog* dialog, const DialogControls& controls, std::function<void()> onOk) {
    QObject::connect(controls.As<QPushButton>(kDialogOk), &QPushButton::clicked, dialog, std::move(onOk));
    QObject::connect(controls.As<QPushButton>(kDialogCancel), &QPushButton::clicked, dialog,
                     [dialog] { dialog->reject(); });
}

void ConnectManualButton(QDialog* dialog, QPushButton* button, const std::string& makerServer,
                         const char* path) {
    // makerServer is captured by reference, so the string must outlive the connection;
    // RecordDialog passes its member makerServer_.
    QObject::connect(button, &QPushButton::clicked, dialog, [dialog, &makerServer, path] {
        OpenWebPage(dialog, FromStd(MakerAddress(makerServer, path)));
    });
}

void EnableManualButton(QWidget* button, const std::string& makerServer, const char* path) {
    button->setEnabled(!MakerAddress(makerServer, path).empty());
}
