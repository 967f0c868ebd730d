// Reads a TIFF back with libtiff, the reader most programs use.
#pragma once

#include <cstdint>

#include "support.hpp"

namespace test {

// Fails the current test on any libtiff warning or error, on a tag other than
// what norvane writes, or on pixels other than the strip of `expected`.
void check_tiff_with_libtiff(const fs::path& path, const bytes& expected, std::uint32_t rows);

// Whether libtiff refuses to open the file (a cut image, say), quietly.
bool libtiff_refuses(const fs::path& path);

}  // namespace test
