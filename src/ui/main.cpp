#include <string>
#include <vector>

#include <QApplication>

#include "io/SafeReplace.h"
#include "ui/CallsiteApp.h"
#include "ui/FileDialogs.h"
#include "ui/MessageBoxes.h"

int main(int argc, char* argv[]) {
    IgnoreFileSizeSignal();
    QApplication app(argc, argv);
    SetUpApplication(app);
    TQtFileDialogs dialogs;
    TQtMessageBoxes messages;
    // QApplication has taken its own options (-platform, -style, ...) out of argv: the rest are
    // the program's, kept as the bytes the file system names the files with.
    TCallsiteApp windows(dialogs, messages, std::vector<std::string>(argv + 1, argv + argc));
    return app.exec();
}
