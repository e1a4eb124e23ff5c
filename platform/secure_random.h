// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>

// Fills count bytes from the kernel's random source (waiting until it is seeded). False only
// when no secure source is available; the buffer must then not be used.
bool secure_random_fill(void* buffer, std::size_t count);
