#pragma once
// Hints to the system about memory a program is about to fill.

#include <cstddef>

namespace vcl {

// Asks for large pages for the untouched block [data, data + size), which is
// about to be filled with tens of megabytes: page by page, the faults cost
// more than the copying. Only a hint: it changes nothing where the system
// offers no large pages, and small blocks are left alone.
void AdviseLargePages(void* data, std::size_t size);

}  // namespace vcl
