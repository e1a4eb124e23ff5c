// Start-up of the client: folders, file names, request template, debug log, address book and
// settings, then the main dialog.
#pragma once

// Runs every start-up step in the current folder, then open_dialog; gives its result (the exit
// code), or 0 when start-up cannot proceed.
int run_startup(int (*open_dialog)());
