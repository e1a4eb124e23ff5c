// The four states of the main dialog and the controls each one shows.
//
// Applying a state sets the visibility of every control of the template except the status line
// and the activity marker, which are never hidden: a page looks the same whatever was shown
// before it.
#pragma once

enum class dialog_page { start, address_book, settings, chat };

// Whether the page shows the control (the status line and the activity marker: always).
bool page_shows(dialog_page page, int id);

// Shows the page's controls and hides every other one, with dlg_show.
void apply_page_visibility(dialog_page page);
