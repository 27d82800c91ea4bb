// JPEG output of a rendered figure.
#pragma once

#include <string>

#include "drawing/figure.hpp"

namespace drawing {

// Writes the image as a baseline JPEG of quality 95 with the resolution in dots
// per inch recorded in its header. FileError when the file cannot be written.
void write_jpeg(const std::string& path, const Image& image, double dpi);

}  // namespace drawing
