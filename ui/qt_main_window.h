// The main dialog as a Qt 6 Widgets window: built from the template table, installed as the
// backend of the dialog operations, and run until the dialog ends.
//
// One window exists at a time. Everything here runs on the GUI thread; workers reach the window
// only through the dialog operations.
#pragma once

#include "ui/main_dialog.h"

class QWidget;

// Builds the window, installs it as the dialog backend, runs the opening steps with these
// workers and shows it, with the keyboard focus on the first visible tab-stop control.
// A QApplication must exist.
void main_window_open(const dialog_workers& workers);

// Runs the window's event loop until the dialog ends; gives the dialog's result.
int main_window_run();

// Ends the dialog if it has not ended (result 0, no unregister request), uninstalls the
// backend and destroys the window. Every dialog operation returns at once afterwards.
void main_window_destroy();

// The program's dialog for start-up: open with the program's workers, run, destroy; gives the
// result.
int run_main_dialog();

// For tests and screenshots: the window, a control by id (nullptr for none), and the result
// (-1 while the dialog has not ended).
QWidget* main_window();
QWidget* main_window_control(int id);
int main_window_result();
