/*
 * Compresses an RGB image into a JPEG file with libjpeg and turns failures into exceptions.
 * libjpeg's fatal-error handler must not return, so on_error keeps the message and jumps back into
 * write_jpeg, which frees the compressor and throws.
 */
#include "drawing/jpeg_writer.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <csetjmp>
#include <memory>

#include <jpeglib.h>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace drawing {

namespace {

struct ErrorManager {
  // Must stay the first member: on_error casts the jpeg_error_mgr pointer back to the whole
  // ErrorManager.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info) {
  auto* e = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void write_jpeg(const std::string& path, const Image& image, double dpi) {
  // The size test guards the row pointers below: a 4 x 2 image needs 4 x 2 x 3 = 24 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3)
    throw core::ValueError("cannot write an empty or malformed image as JPEG");
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) throw core::FileError("cannot write the figure to " + core::repr(path) + ": " + std::strerror(errno));

  jpeg_compress_struct info;
  ErrorManager err;
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  // Set before the compressor is created; file is opened earlier, so the throw also closes it by
  // unwinding.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    throw core::FileError("cannot write the figure to " + core::repr(path) + ": " + err.message);
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file.get());
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  info.density_unit = 1;  // dots per inch
  const auto d = static_cast<UINT16>(std::lround(dpi));
  info.X_density = d;
  info.Y_density = d;
  jpeg_start_compress(&info, TRUE);
  const auto row_bytes = static_cast<std::size_t>(image.width) * 3;
  while (info.next_scanline < info.image_height) {
    // libjpeg takes a non-const pointer though it just reads the row. Rows are packed without
    // padding, so at width 4 row 1 starts at byte 12.
    auto* row = const_cast<JSAMPLE*>(image.rgb.data() + info.next_scanline * row_bytes);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  if (std::fflush(file.get()) != 0)
    throw core::FileError("cannot write the figure to " + core::repr(path) + ": " + std::strerror(errno));
}

}  // namespace drawing
