#pragma once

#include "ui/AboutU.h"
#include "ui/MainU.h"
#include "ui/SymU.h"

class QApplication;
class TFileDialogs;
class TMessageBoxes;

// Gives the application its title and icon.
void SetUpApplication(QApplication& app);

// The three windows, created in this order: the main window, the about window, the symbol
// editor. The main window is shown; the other two wait until their commands show them.
class TCallsiteApp {
public:
    TCallsiteApp(TFileDialogs& dialogs, TMessageBoxes& messages);

    TMainF MainF;
    TAboutF AboutF;
    TSymF SymF;
};
