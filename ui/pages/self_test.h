// The encryption self-test behind the hidden "Test3" button: a round trip with every
// intermediate result written to a file, and a report.
#pragma once

// The fixed clear text and key of the round trip (the key is public: a test constant, never a
// user's key).
inline constexpr const char* SELF_TEST_TEXT = "Here is 44 chars texts ending with a period.";
inline constexpr const char* SELF_TEST_KEY = "2718";

// Runs the round trip in the current folder, writes files 01..05 and 09 (deleted first) and
// the growing special_zuvi512_debug_dec.txt, and shows the report in a message box. Runs on the
// dialog thread; holds the crypt work area's lock while it uses it, never across the box.
void encryption_self_test();
