// The Address Book page: its list box, its save button and its commands on the chat partner
// (the book's files and memory are store/address_book.h).
#pragma once

// Fills list box 4015 from the address book (the dialog calls it when it opens the page).
void fill_address_list();
// "Save Above User To My Address Book": validates the two boxes and writes the entry.
void save_address_entry();
// Runs the address-book command of control id (4013, 4033, 4043, 4026, and 4015 for a
// double-click on a row). Gives 1 when id is one of them, 0 otherwise.
int address_book_command(int id);
