// Zorvan_Config: the configuration program. It runs its main window until that closes.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QTranslator>
#include <cstdio>

#include "config/MainWindow.h"
#include "config/kit/QtGerman.h"
#include "foundation/FileRoutines.h"
#include "foundation/Paths.h"
#include "foundation/ProcessState.h"

int main(int argc, char** argv) {
    // Files the system creates are not readable by other users.
    umask(007);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zorvan_Config"));
    // Qt's buttons, file dialogs and menus speak German like the rest of the program.
    const std::unique_ptr<QTranslator> qtGerman = LoadQtGermanTranslation();
    if (qtGerman) QApplication::installTranslator(qtGerman.get());

    // The program folder is the data folder; it is where this executable lies.
    const std::string programDir = GetModuleFolder();
    if (programDir.empty()) {
        std::fprintf(stderr, "Zorvan_Config: the program folder cannot be determined\n");
        return -1;
    }
    ProgramPaths = Paths::FromProgramDir(programDir);

    MainWindow mainWindow(MainWindowUnits());
    mainWindow.Start(ProgramPaths);
    mainWindow.show();
    const int result = application.exec();
    // A query may still wait for the service on its own thread; it must not run into the
    // libraries' clean-up at exit. Every file this program writes is complete already.
    std::fflush(nullptr);
    _exit(result);
}
