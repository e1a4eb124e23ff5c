// Replacing a small file's whole content so that a failure never leaves it half written.
#pragma once

// Writes text into path + ".new" (owner-only, created anew) and puts that file in the place of
// path. Gives the number of bytes written, -1 when the new file cannot be created or put in
// place, -2 when fewer bytes were written. On failure path keeps its old content and no
// ".new" file is left behind.
int replace_text_file(const char* path, const char* text);
