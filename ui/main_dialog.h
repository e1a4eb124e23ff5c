// The dialog procedure of the main window: the opening steps, the page switches, the routing of
// every command to its handler, and the close box. It knows the window only through the dialog
// operations, so it runs the same against the Qt window and the window-less recorder.
#pragma once

// The worker threads the dialog starts when it opens, in this order, and the pause after them.
struct dialog_workers {
    void (*key_worker)();
    void (*task_engine)();
    void (*heartbeat)();
    int opening_pause_ms;  // the dialog thread waits this long before asking for the server list
};

// The program's workers and its one-second pause.
extern const dialog_workers PROGRAM_WORKERS;

// Opening: the start page (with the welcome when nothing has been saved yet: no settings and an
// empty address book), the address-book totals in the status line, the version label, the
// caption naming the user, the three workers started (detached: they end with the process), the pause, then the request for
// the server list. The backend the operations forward to must be installed first.
void main_dialog_open(const dialog_workers& workers);

// Routes a command (a click, a check box toggle, the list's double click, or the OK id 1 that the
// Enter key produces). Gives 1 when the id has a handler, 0 otherwise. After saving the settings,
// choosing or clearing the chat partner the caption follows; a chosen partner is also named in
// the status line ("Now chatting with bob").
int main_dialog_command(int id);

// The close box (also the system menu and Alt+F4): asks what to do with messages not yet sent,
// asks for the sign-off and ends the dialog with 0 at once; the program then waits for the
// sign-off (finish_sign_off) before it ends.
void main_dialog_close();
