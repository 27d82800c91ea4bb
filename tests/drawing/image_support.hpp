// Reading back what a figure wrote (PNG through cairo, JPEG through libjpeg)
// and looking at it as a person would: colours at places, ink inside boxes.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "drawing/figure.hpp"
#include "drawing/windows.hpp"

namespace drawing_test {

// Every drawing test but the window test runs headless, whatever the machine.
inline void go_headless() {
  ::setenv("CI", "1", 1);
  drawing::set_headless(true);
}

inline drawing::Image read_png(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  drawing::Image img;
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    ADD_FAILURE() << "cannot read " << path;
    return img;
  }
  img.width = cairo_image_surface_get_width(s);
  img.height = cairo_image_surface_get_height(s);
  img.rgb.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 3);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(x)) * 3;
      img.rgb[i] = static_cast<std::uint8_t>(px >> 16);
      img.rgb[i + 1] = static_cast<std::uint8_t>(px >> 8);
      img.rgb[i + 2] = static_cast<std::uint8_t>(px);
    }
  cairo_surface_destroy(s);
  return img;
}

// A temporary folder of this test process (runs of several builds at once do
// not share files).
inline std::filesystem::path temp_dir() {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("lumivar_drawing_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Saves the figure as PNG in the test's temporary folder and reads it back.
inline drawing::Image as_png(drawing::Figure& fig, const std::string& name) {
  const std::string path = (temp_dir() / (name + ".png")).string();
  fig.save(path);
  return read_png(path);
}

// A box of pixels around a point.
inline drawing::PixelBox box_around(drawing::Point p, double half_w, double half_h) {
  return {p.x - half_w, p.y - half_h, p.x + half_w, p.y + half_h};
}

}  // namespace drawing_test
