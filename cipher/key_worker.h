// The key worker thread: a pass counter, and new random 62-character keys on request.
#pragma once

void key_worker();
