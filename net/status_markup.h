// The status markup of a reply, "[[http_status=" status "]]", read into the status text gbuf7;
// the word test of the reactions; and the balance read out of the status text.
#pragma once

// Sets g_net.gbuf7 from body, and g_net.status_end to the end index y (the character before
// the first "]]"). On channel tsk01 it also writes its debug lines.
void read_status_markup(const char* body, int channel);

// 1 when word occurs in text as an unbroken sequence (case included), else 0.
int text_contains(const char* text, const char* word);

// Reads the balance between "Balance=" and the first "." of gbuf7 into gbuf9 (kept when none
// is readable) and shows "Bal: %s" in the balance label.
void read_balance();
