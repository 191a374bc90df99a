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
    TCallsiteApp windows(dialogs, messages);
    return app.exec();
}
