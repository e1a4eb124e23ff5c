// The address book: the 37 files in keys/, the copy in memory, the list box of the Address Book
// page and the page's commands on entries.
#pragma once

// Fills list box 4015 from the address book (the dialog calls it when it opens the page).
void fill_address_list();
// Runs the address-book command of control id (4013, 4033, 4043, 4026, and 4015 for a
// double-click on a row). Gives 1 when id is one of them, 0 otherwise.
int address_book_command(int id);
