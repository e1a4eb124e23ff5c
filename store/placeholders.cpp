// Placeholders until the storage commands, the key worker and the self-test land.
#include "cipher/key_worker.h"
#include "cipher/self_test.h"
#include "store/address_book.h"
#include "store/settings_files.h"

void load_settings() {}
void save_settings() {}
void fill_address_list() {}
int address_book_command(int) { return 0; }
void key_worker() {}
void encryption_self_test() {}
