// The sparse matrix file: a zip archive of four single-array members.
//
// Each member holds one array in the standard single-array format: the magic
// "\x93NUMPY", a version, the length of a header that is the text of a small
// dict ('descr', 'fortran_order', 'shape'), then the elements. Everything read
// from a file is checked before use: header lengths against the member,
// element types against the few this layer understands, shapes against the
// element bytes, and the coordinates against the matrix shape.
#include <zip.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "core/files.hpp"
#include "lumivar_lite/sparse_arrays.hpp"

namespace lumivar {

using core::DType;
using core::FileError;
using core::ValueError;

namespace {

// The escape ends at the N, which is no hex digit, so the text is 6 bytes plus its terminating
// zero; kMagicLen leaves that zero out of both writing and comparing.
constexpr char kMagic[] = "\x93NUMPY";
constexpr std::size_t kMagicLen = 6;

// ------------------------------------------------------------ writing

const char* descr_of(DType t) {
  // The first character gives the byte order ('|' where a single byte has none), the rest the kind
  // and the size in bytes. parse_npy must accept each of these texts, or a saved file could not be
  // loaded again.
  switch (t) {
    case DType::Float64: return "<f8";
    case DType::Complex128: return "<c16";
    case DType::Int64: return "<i8";
    case DType::Bool: return "|b1";
  }
  return "<f8";
}

template <class T>
void append_le(std::string& out, const std::vector<T>& v) {
  // The host is little-endian (x86-64, as the shipped build); the element
  // bytes go out as they are.
  static_assert(std::endian::native == std::endian::little);
  out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Builds a whole member in memory as format version 1.0, whose header length takes two bytes. The
// elements follow in row-major order, which is why 'fortran_order' is written as False.
std::string npy_bytes(const NDArray& a) {
  std::string header = "{'descr': '";
  header += descr_of(a.dtype());
  header += "', 'fortran_order': False, 'shape': " + nd::shape_text(a.shape()) + ", }";
  // Magic, version, header length, header and its newline end on a 64-byte boundary.
  const std::size_t unpadded = kMagicLen + 2 + 2 + header.size() + 1;
  // The outer remainder gives no padding when the length is already a multiple of 64. A header
  // text of 57 characters makes unpadded 68, so 60 spaces are added and the elements start at byte
  // 128.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::string out(kMagic, kMagicLen);
  out += '\x01';
  // Appended as a char: the same zero given as a string literal would end at once and add nothing.
  out += '\x00';
  // The length counts the padding and the newline, so it is taken only after both are in place. It
  // goes out low byte first: 118 becomes the bytes 0x76 0x00.
  const auto hl = static_cast<std::uint16_t>(header.size());
  out += static_cast<char>(hl & 0xff);
  out += static_cast<char>(hl >> 8);
  out += header;
  switch (a.dtype()) {
    case DType::Float64: append_le(out, a.f64()); break;
    case DType::Complex128: append_le(out, a.c128()); break;
    case DType::Int64: append_le(out, a.i64()); break;
    case DType::Bool: append_le(out, a.b8()); break;
  }
  return out;
}

// Discarding drops pending changes instead of writing them, so an exception in save_npz before a
// successful close leaves no half-built archive behind.
struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const {
    if (f) zip_fclose(f);
  }
};

// The text belongs to the error object, so it is copied into a string before zip_error_fini
// releases it.
std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string t = zip_error_strerror(&e);
  zip_error_fini(&e);
  return t;
}

// ------------------------------------------------------------ reading

struct Member {
  // The name as asked for, without ".npy", whichever spelling the archive uses; it serves the
  // error messages.
  std::string name;
  // The member's contents after decompression.
  std::string bytes;
};

// Marked as never returning, so a caller such as parse_npy can go on after a failed test without a
// return of its own.
[[noreturn]] void bad(const std::string& file, const std::string& member, const std::string& what) {
  throw ValueError("sparse matrix file '" + file + "': member '" + member + "': " + what);
}

// A parser for the header dict, which is the literal text of a small map.
class HeaderParser {
 public:
  // Only a view and two references are kept, so the header text and both names must outlive the
  // parser. parse_npy meets this by using a temporary within one statement.
  HeaderParser(std::string_view text, const std::string& file, const std::string& member)
      : t_(text), file_(file), member_(member) {}

  // Takes the keys in any order and needs all three; a repeated key keeps its last value. Reading
  // stops at the closing brace, so the padding after it is not looked at.
  void parse(std::string& descr, bool& fortran, Shape& shape) {
    bool have_d = false, have_f = false, have_s = false;
    expect('{');
    while (true) {
      skip();
      // Reached for an empty dict, after a trailing comma such as the one npy_bytes writes, and
      // after a last entry without a comma.
      if (peek() == '}') break;
      const std::string key = str();
      expect(':');
      skip();
      if (key == "descr") {
        descr = str();
        have_d = true;
      } else if (key == "fortran_order") {
        fortran = boolean();
        have_f = true;
      } else if (key == "shape") {
        shape = tuple();
        have_s = true;
      } else {
        fail("unexpected header key '" + key + "'");
      }
      skip();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      skip();
      if (peek() != '}') fail("malformed header");
    }
    if (!have_d || !have_f || !have_s) fail("the header lacks 'descr', 'fortran_order' or 'shape'");
  }

 private:
  [[noreturn]] void fail(const std::string& what) { bad(file_, member_, what); }
  void skip() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t')) ++i_;
  }
  // The end of the text reads as a zero character, which matches none of the expected ones, so a
  // cut-off header ends in an error instead of a read past the end.
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void expect(char c) {
    skip();
    if (peek() != c) fail(std::string("malformed header: expected '") + c + "'");
    ++i_;
  }
  // Either quote opens a text and the same one must close it. Backslashes have no special meaning.
  std::string str() {
    skip();
    const char q = peek();
    if (q != '\'' && q != '"') fail("malformed header: expected a quoted text");
    const std::size_t end = t_.find(q, i_ + 1);
    if (end == std::string_view::npos) fail("malformed header: unterminated text");
    std::string s(t_.substr(i_ + 1, end - i_ - 1));
    i_ = end + 1;
    return s;
  }
  // Expects the caller to have skipped blanks. Every step forward passes over characters known to
  // be there, so i_ never exceeds the text length and substr cannot throw.
  bool boolean() {
    if (t_.substr(i_, 4) == "True") {
      i_ += 4;
      return true;
    }
    if (t_.substr(i_, 5) == "False") {
      i_ += 5;
      return false;
    }
    fail("malformed header: 'fortran_order' is not True or False");
  }
  // "()" gives an empty shape (rank 0), "(3,)" gives {3} and "(3, 4)" gives {3, 4}.
  Shape tuple() {
    expect('(');
    Shape s;
    while (true) {
      skip();
      if (peek() == ')') {
        ++i_;
        return s;
      }
      std::uint64_t v = 0;
      std::size_t digits = 0;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
        // Tested before the multiplication: the largest v let through is 1844674407370955160, and
        // ten times that plus a digit 9 still fits in 64 bits.
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) fail("shape extent too large");
        v = v * 10 + static_cast<std::uint64_t>(t_[i_++] - '0');
        ++digits;
      }
      if (digits == 0) fail("malformed header: bad shape");
      s.push_back(static_cast<std::size_t>(v));
      skip();
      // A closing parenthesis is left in place for the next round of the loop, which consumes it
      // and returns.
      if (peek() == ',') ++i_;
      else if (peek() != ')') fail("malformed header: bad shape");
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  const std::string& file_;
  const std::string& member_;
};

// In is the element type in the file, Out the type kept in memory. The caller must have made sure
// that n * sizeof(In) bytes are there. Copying through buf avoids any demand on the alignment of
// p, and gives a place to reverse the bytes of big-endian data.
template <class Out, class In>
std::vector<Out> decode(const char* p, std::size_t n, bool swap) {
  std::vector<Out> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    char buf[sizeof(In)];
    std::memcpy(buf, p + i * sizeof(In), sizeof(In));
    if (swap) std::reverse(buf, buf + sizeof(In));
    In v;
    std::memcpy(&v, buf, sizeof(In));
    out[i] = static_cast<Out>(v);
  }
  return out;
}

// Works through the member in order: magic, version, header length, header text, elements. Each
// length is tested before the bytes it covers are read. Narrower numbers are widened, so the
// result is Float64, Complex128, Int64 or Bool.
NDArray parse_npy(const Member& m, const std::string& file) {
  const std::string& b = m.bytes;
  // Ten bytes are the least that lets the version and a two-byte header length be read below
  // without further tests.
  if (b.size() < kMagicLen + 4 || b.compare(0, kMagicLen, kMagic, kMagicLen) != 0)
    bad(file, m.name, "not an array member (bad magic)");
  const auto major = static_cast<unsigned char>(b[6]);
  std::size_t hlen = 0, start = 0;
  if (major == 1) {
    // The casts to unsigned char keep a byte of 0x80 or more from turning negative and spoiling
    // the length.
    hlen = static_cast<unsigned char>(b[8]) | (static_cast<std::size_t>(static_cast<unsigned char>(b[9])) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (b.size() < 12) bad(file, m.name, "truncated header");
    // Versions 2 and 3 hold a four-byte length, low byte first; going from the last byte down to
    // the first puts the highest one on top.
    for (int k = 3; k >= 0; --k) hlen = (hlen << 8) | static_cast<unsigned char>(b[8 + static_cast<std::size_t>(k)]);
    start = 12;
  } else {
    bad(file, m.name, "unsupported format version " + std::to_string(major));
  }
  // The subtraction cannot wrap, since the size has been found to be at least start in either
  // branch.
  if (hlen > b.size() - start) bad(file, m.name, "the header length runs beyond the member");
  std::string descr;
  bool fortran = false;
  Shape shape;
  HeaderParser(std::string_view(b).substr(start, hlen), file, m.name).parse(descr, fortran, shape);

  if (descr.size() < 2) bad(file, m.name, "unsupported element type '" + descr + "'");
  const char order = descr[0];
  const std::string code = descr.substr(1);
  if (order != '<' && order != '>' && order != '|' && order != '=')
    bad(file, m.name, "unsupported element type '" + descr + "'");
  // Single bytes have no order to reverse. '=' and '|' are read in the host's order, like '<'.
  const bool swap = order == '>' && code != "b1" && code != "i1" && code != "u1";
  struct Kind { const char* code; std::size_t size; };
  static const Kind kinds[] = {{"f8", 8}, {"f4", 4}, {"c16", 16}, {"i8", 8}, {"i4", 4},
                               {"i2", 2}, {"i1", 1}, {"u1", 1},  {"b1", 1}};
  std::size_t isz = 0;
  for (const Kind& k : kinds)
    if (code == k.code) isz = k.size;
  if (isz == 0) bad(file, m.name, "unsupported element type '" + descr + "'");

  std::size_t count = 0;
  try {
    count = nd::element_count(shape);
  } catch (const ValueError&) {
    bad(file, m.name, "the shape " + nd::shape_text(shape) + " is too large");
  }
  const std::size_t avail = b.size() - start - hlen;
  // Dividing first keeps count * isz from overflowing. The match must be exact: three f8 elements
  // need 24 bytes, and neither 23 nor 25 will do.
  if (count > avail / isz || count * isz != avail)
    bad(file, m.name, "the shape " + nd::shape_text(shape) + " does not match the " +
                          std::to_string(avail) + " data bytes");
  const char* p = b.data() + start + hlen;
  // Column-major data is the row-major array of the reversed shape, transposed.
  Shape stored = shape;
  // For a column-major (2, 3) array the bytes hold three columns of two, which is a row-major (3,
  // 2) array; the transpose at the end restores (2, 3).
  if (fortran) std::reverse(stored.begin(), stored.end());
  NDArray a;
  if (code == "f8") a = NDArray(decode<double, double>(p, count, swap), stored);
  else if (code == "f4") a = NDArray(decode<double, float>(p, count, swap), stored);
  else if (code == "c16") {
    // Read as 2 * count doubles, real part first, so that swapping works within each 8-byte half.
    // Reversing all 16 bytes at once would exchange the real and imaginary parts.
    auto parts = decode<double, double>(p, 2 * count, swap);
    std::vector<std::complex<double>> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = {parts[2 * i], parts[2 * i + 1]};
    a = NDArray(std::move(v), stored);
  } else if (code == "i8") a = NDArray(decode<std::int64_t, std::int64_t>(p, count, swap), stored);
  else if (code == "i4") a = NDArray(decode<std::int64_t, std::int32_t>(p, count, swap), stored);
  else if (code == "i2") a = NDArray(decode<std::int64_t, std::int16_t>(p, count, swap), stored);
  else if (code == "i1") a = NDArray(decode<std::int64_t, std::int8_t>(p, count, false), stored);
  else if (code == "u1") a = NDArray(decode<std::int64_t, std::uint8_t>(p, count, false), stored);
  else a = NDArray::from_bools(decode<std::uint8_t, std::uint8_t>(p, count, false), stored);
  // With fewer than two dimensions both orders are the same, so there is nothing to transpose.
  if (fortran && a.ndim() > 1) a = nd::transpose(a);
  return a;
}

// Looks for the name with ".npy" first and falls back to the bare name. The returned bytes have
// exactly the length the archive states.
Member read_member(zip_t* z, const std::string& file, const std::string& name) {
  zip_int64_t idx = zip_name_locate(z, (name + ".npy").c_str(), 0);
  if (idx < 0) idx = zip_name_locate(z, name.c_str(), 0);
  if (idx < 0) throw ValueError("sparse matrix file '" + file + "' has no member '" + name + "'");
  zip_stat_t st;
  zip_stat_init(&st);
  // The size is used only if libzip marks it as filled in; the reading below depends on it.
  if (zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    throw ValueError("sparse matrix file '" + file + "': cannot read member '" + name + "'");
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0));
  if (!f) throw ValueError("sparse matrix file '" + file + "': cannot open member '" + name + "': " + zip_strerror(z));
  Member m{name, {}};
  // Read in chunks, so that a size claimed by the archive is never trusted
  // for one large allocation.
  m.bytes.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, 1u << 26)));
  char buf[1 << 16];
  while (true) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) throw ValueError("sparse matrix file '" + file + "': member '" + name + "' is damaged: " + zip_file_strerror(f.get()));
    if (n == 0) break;
    m.bytes.append(buf, static_cast<std::size_t>(n));
    // Stops at the first chunk that goes over the stated size, so a member that unpacks to far
    // more than it claims costs at most one extra chunk. The length test after the loop then
    // reports it.
    if (m.bytes.size() > st.size) break;
  }
  if (m.bytes.size() != st.size) throw ValueError("sparse matrix file '" + file + "': member '" + name + "' has the wrong length");
  return m;
}

}  // namespace

// Positions are checked and all four members built before the archive is opened, so a matrix that
// is refused does not touch an existing file.
void save_npz(const std::string& filename, const COO& matrix, bool compressed) {
  matrix.check_coords();
  std::vector<std::pair<std::string, std::string>> members;
  // Extents go out as signed 64-bit integers, the one element type load_npz accepts for 'shape'
  // once parsed.
  std::vector<std::int64_t> shape;
  for (std::size_t d : matrix.shape()) shape.push_back(static_cast<std::int64_t>(d));
  // A rank 0 array in the element type of the data, so the fill value is converted to that type
  // before it is written.
  NDArray fill(matrix.dtype(), Shape{});
  switch (matrix.dtype()) {
    case DType::Float64: fill.f64()[0] = matrix.fill_value().as_double(); break;
    case DType::Complex128: fill.c128()[0] = matrix.fill_value().as_complex(); break;
    case DType::Int64: fill.i64()[0] = matrix.fill_value().as_int(); break;  // exact, not through a double
    case DType::Bool: fill.b8()[0] = matrix.fill_value().as_double() != 0.0; break;
  }
  members.emplace_back("data.npy", npy_bytes(matrix.data()));
  members.emplace_back("shape.npy", npy_bytes(NDArray(shape)));
  members.emplace_back("fill_value.npy", npy_bytes(fill));
  members.emplace_back("coords.npy", npy_bytes(matrix.coords_array()));

  int err = 0;
  core::files::check_path(filename);
  ZipPtr z(zip_open(filename.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!z) throw FileError("cannot write sparse matrix file '" + filename + "': " + zip_error_text(err));
  for (const auto& [name, bytes] : members) {
    // The final 0 tells libzip not to free the buffer, which stays owned by members.
    zip_source_t* src = zip_source_buffer(z.get(), bytes.data(), bytes.size(), 0);
    if (!src) throw FileError("cannot write sparse matrix file '" + filename + "': " + zip_strerror(z.get()));
    const zip_int64_t idx = zip_file_add(z.get(), name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    // The archive takes over the source only when the add succeeds; after a failure it must be
    // freed here, and after a success it must not be.
    if (idx < 0) {
      zip_source_free(src);
      throw FileError("cannot write sparse matrix file '" + filename + "': " + zip_strerror(z.get()));
    }
    if (zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx),
                                 compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0)
      throw FileError("cannot write sparse matrix file '" + filename + "': " + zip_strerror(z.get()));
  }
  // The member buffers must outlive the close, which writes them.
  if (zip_close(z.get()) != 0)
    throw FileError("cannot write sparse matrix file '" + filename + "': " + zip_strerror(z.get()));
  // A successful zip_close has already freed the archive, so the pointer is given up to keep
  // ZipCloser from discarding it a second time. After a failed close the archive is still open,
  // and ZipCloser does release it.
  z.release();
}

// Reads and parses the four members, then tests them against each other before building the
// matrix, so that errors name the file and the part that does not fit.
COO load_npz(const std::string& filename) {
  int err = 0;
  core::files::check_path(filename);
  ZipPtr z(zip_open(filename.c_str(), ZIP_RDONLY, &err));
  if (!z) {
    // Failing to find, open or read the file is a FileError; any other failure means the contents
    // are not a usable archive and gives a ValueError.
    if (err == ZIP_ER_NOENT || err == ZIP_ER_OPEN || err == ZIP_ER_READ)
      throw FileError("cannot read sparse matrix file '" + filename + "': " + zip_error_text(err));
    throw ValueError("sparse matrix file '" + filename + "' is not a zip archive: " + zip_error_text(err));
  }
  const NDArray coords = parse_npy(read_member(z.get(), filename, "coords"), filename);
  const NDArray data = parse_npy(read_member(z.get(), filename, "data"), filename);
  const NDArray shape_arr = parse_npy(read_member(z.get(), filename, "shape"), filename);
  const NDArray fill = parse_npy(read_member(z.get(), filename, "fill_value"), filename);
  // The parsed arrays own their elements, so the archive can be closed before the checks.
  z.reset();

  auto fail = [&](const std::string& what) -> void {
    throw ValueError("sparse matrix file '" + filename + "': " + what);
  };
  // Narrower integer types pass as well, since parse_npy has widened them to Int64; floating-point
  // and Bool arrays do not.
  if (shape_arr.ndim() != 1 || shape_arr.dtype() != DType::Int64)
    fail("'shape' must be a one-dimensional integer array");
  Shape shape;
  for (std::int64_t v : shape_arr.i64()) {
    if (v < 0) fail("'shape' holds a negative extent");
    shape.push_back(static_cast<std::size_t>(v));
  }
  try {
    // Called only for its exception; the count itself is not needed.
    nd::element_count(shape);
  } catch (const ValueError&) {
    fail("'shape' is too large");
  }
  if (data.ndim() != 1) fail("'data' must be a one-dimensional array");
  // Tests the size and not the rank, so both a rank 0 array and one of shape (1,) are accepted.
  if (fill.size() != 1) fail("'fill_value' must hold a single value");
  if (coords.ndim() != 2 || coords.dtype() != DType::Int64) fail("'coords' must be a two-dimensional integer array");
  const std::size_t nnz = data.size();
  if (coords.shape()[1] != nnz)
    fail("'coords' has " + std::to_string(coords.shape()[1]) + " columns for " + std::to_string(nnz) + " stored values");
  // With nothing stored the number of rows is not compared, as there is no position to interpret.
  if (coords.shape()[0] != shape.size() && nnz > 0)
    fail("'coords' has " + std::to_string(coords.shape()[0]) + " rows for a shape of " +
         std::to_string(shape.size()) + " dimensions");
  const auto& c = coords.i64();
  // Row r holds the positions along dimension r. The row count matched the rank above whenever nnz
  // is not zero, so shape[r] exists.
  for (std::size_t r = 0; r < coords.shape()[0] && nnz > 0; ++r)
    for (std::size_t k = 0; k < nnz; ++k) {
      const std::int64_t v = c[r * nnz + k];
      // The sign is tested first, so the cast sees no negative value. For the shape (2, 3), row 1
      // may hold 0 to 2, and a 3 is refused.
      if (v < 0 || static_cast<std::uint64_t>(v) >= shape[r])
        fail("coordinate " + std::to_string(v) + " in row " + std::to_string(r) +
             " is out of range for the shape " + nd::shape_text(shape));
    }
  core::Value fv;
  // The type comes from the 'fill_value' member itself, not from the data, and an Int64 value is
  // passed on without going through a double.
  switch (fill.dtype()) {
    case DType::Complex128: fv = fill.c128()[0]; break;
    case DType::Int64: fv = fill.i64()[0]; break;
    case DType::Bool: fv = fill.b8()[0] != 0; break;
    case DType::Float64: fv = fill.f64()[0]; break;
  }
  return COO::from_coords_array(coords, data, shape, fv);
}

}  // namespace lumivar
