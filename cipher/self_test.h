// The encryption self-test behind the hidden "Test3" button: a round trip with every
// intermediate result written to a file, and a report.
#pragma once

void encryption_self_test();
