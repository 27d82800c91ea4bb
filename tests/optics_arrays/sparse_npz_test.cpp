/*
 * Checks that save_npz and load_npz preserve a COO, that the archive has the layout numpy expects,
 * and that malformed archives raise errors naming the problem. Good files are written by save_npz
 * or come from fixtures; the malformed ones are assembled by hand, with npy() building a member
 * from a header and raw bytes and write_zip() packing the members. Each bad archive differs from a
 * loadable one in a single member, so the expected message can be tied to that member. The last
 * tests cover the type of the fill value and shapes far larger than the stored data.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lumivar_lite/sparse_arrays.hpp"

namespace lumivar {
namespace {

namespace fs = std::filesystem;

NDArray arr(std::vector<double> v, Shape s) { return NDArray(std::move(v), std::move(s)); }

fs::path temp_file(const std::string& name) {
  // The process id in the directory name keeps test programs running at the same time from
  // overwriting each other's files. Within one process, reusing a name replaces the earlier file.
  const fs::path dir = fs::temp_directory_path() / ("optics_arrays_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

// A 2 x 3 x 4 matrix with the position (0, 1, 2) stored twice, as in the
// numpy-written fixture.
COO fixture_matrix(double fill = 0.0) {
  // Read down the columns: (0, 1, 2) holds 0.25 and then 0.5, (1, 0, 3) holds -1.5, (1, 2, 0)
  // holds 3 and (0, 2, 1) holds 1e-300. The numpy script below spells out the same numbers, so
  // both must change together.
  return COO({{0, 0, 1, 1, 0}, {1, 1, 0, 2, 2}, {2, 2, 3, 0, 1}}, arr({0.25, 0.5, -1.5, 3.0, 1e-300}, {5}),
             Shape{2, 3, 4}, fill);
}

void expect_same(const COO& a, const COO& b) {
  // Stored coordinates and values are compared exactly and in order, not through todense(), which
  // would hide a lost repeat or a reordering.
  EXPECT_EQ(a.coords(), b.coords());
  EXPECT_EQ(a.data().f64(), b.data().f64());
  EXPECT_EQ(a.shape(), b.shape());
  EXPECT_EQ(a.fill_value().as_double(), b.fill_value().as_double());
}

TEST(SparseMatrixFile, RoundTrip) {
  for (bool compressed : {true, false}) {
    const fs::path p = temp_file(compressed ? "rt_c.npz" : "rt_s.npz");
    // A non-zero fill shows that the fill value is really written and read back, not just
    // defaulted.
    const COO m = fixture_matrix(0.5);
    save_npz(p.string(), m, compressed);
    expect_same(load_npz(p.string()), m);

    zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, nullptr);
    ASSERT_TRUE(z);
    // The order matters as well as the names: member i of the archive must be names[i].
    const char* names[] = {"data.npy", "shape.npy", "fill_value.npy", "coords.npy"};
    ASSERT_EQ(zip_get_num_entries(z, 0), 4);
    for (zip_uint64_t i = 0; i < 4; ++i) {
      zip_stat_t st;
      zip_stat_index(z, i, 0, &st);
      EXPECT_STREQ(st.name, names[i]);
      EXPECT_EQ(st.comp_method, compressed ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
    }
    zip_close(z);
  }
  // Empty matrices survive too.
  const fs::path p = temp_file("empty.npz");
  // A 0 x 3 matrix stores no values, so the members for data and coordinates have no payload, yet
  // the shape must come back intact.
  save_npz(p.string(), COO::from_dense(NDArray(core::DType::Float64, {0, 3})));
  const COO e = load_npz(p.string());
  EXPECT_EQ(e.shape(), (Shape{0, 3}));
  EXPECT_EQ(e.nnz(), 0u);
}

TEST(SparseMatrixFile, ReadsNumpyWrittenFixtures) {
  for (const char* name : {"numpy_written.npz", "bare_names.npz"}) {
    SCOPED_TRACE(name);
    // The fixtures use fill 0, the default of fixture_matrix(), and must keep the repeated
    // position as two entries.
    expect_same(load_npz(std::string(LUMIVAR_TEST_DATA) + "/optics_arrays/" + name), fixture_matrix());
  }
}

TEST(SparseMatrixFile, NumpyReadsWhatWeWrite) {
  // The test needs an interpreter that can import numpy; the shell command returns non-zero when
  // the import fails, and the test is then skipped rather than failed.
  if (!fs::exists("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with numpy is not available";
  const fs::path p = temp_file("for_numpy.npz");
  save_npz(p.string(), fixture_matrix(0.5));
  const fs::path script = temp_file("check.py");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(script) << "import sys, numpy as np\n"
                           "f = np.load(sys.argv[1], allow_pickle=False)\n"
                           "assert list(f.files) == ['data', 'shape', 'fill_value', 'coords'], f.files\n"
                           "assert f['coords'].dtype == np.int64 and f['coords'].shape == (3, 5)\n"
                           "assert f['coords'].tolist() == [[0,0,1,1,0],[1,1,0,2,2],[2,2,3,0,1]]\n"
                           "assert f['data'].tolist() == [0.25, 0.5, -1.5, 3.0, 1e-300]\n"
                           "assert f['shape'].tolist() == [2, 3, 4]\n"
                           "assert f['fill_value'].shape == () and f['fill_value'] == 0.5\n";
  const std::string cmd = "/usr/bin/python3 " + script.string() + " " + p.string();
  // A failed assert makes Python exit with a non-zero status, which is how a mismatch reaches this
  // check.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// ---- hostile archives

std::string npy(const std::string& descr, const std::string& shape, const std::string& payload,
                long header_len = -1) {
  std::string h = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Pads with spaces so that the preamble, header and newline end on a multiple of 64. The 11 is
  // 10 preamble bytes plus the newline: a 57-character header gets 60 spaces, as 57 + 60 + 11 =
  // 128.
  h.append((64 - (h.size() + 11) % 64) % 64, ' ');
  h += '\n';
  // A negative header_len stores the true length; any other value is written as given, so a case
  // can declare a length that the member does not have.
  const long hl = header_len < 0 ? static_cast<long>(h.size()) : header_len;
  // The explicit count of 8 is needed because the version bytes end in a zero, where a plain C
  // string would stop.
  std::string out("\x93NUMPY\x01\x00", 8);
  // The length is two bytes, low byte first: 5000 is 0x1388 and is stored as 0x88, 0x13.
  out += static_cast<char>(hl & 0xff);
  out += static_cast<char>((hl >> 8) & 0xff);
  return out + h + payload;
}

template <class T>
std::string bytes(std::vector<T> v) {
  // Copies the values in the machine's own byte order, so the '<' types used in the headers
  // describe them on a little-endian machine.
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

void write_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& members) {
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  ASSERT_TRUE(z);
  // The last argument of zip_source_buffer, 0, leaves the buffers with the caller, and libzip
  // reads them only in zip_close. The members must therefore stay alive and unchanged until then.
  for (const auto& [name, b] : members)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, b.data(), b.size(), 0), ZIP_FL_OVERWRITE);
  ASSERT_EQ(zip_close(z), 0);
}

TEST(SparseMatrixFile, HostileMembersFailWithClearErrors) {
  // Together these four members form a valid 3 x 3 matrix with 1 at (0, 2) and 2 at (1, 0).
  const std::string data = npy("<f8", "(2,)", bytes<double>({1, 2}));
  const std::string shape = npy("<i8", "(2,)", bytes<std::int64_t>({3, 3}));
  const std::string fill = npy("<f8", "()", bytes<double>({0}));
  const std::string coords = npy("<i8", "(2, 2)", bytes<std::int64_t>({0, 1, 2, 0}));
  // Each case replaces the named member with these bytes, or removes it when they are empty, and
  // expects message_part somewhere in the error. In "huge shape" the element count is 2^96, which
  // wraps to 0 in 64 bits and would then agree with the empty payload, so the size has to be
  // checked for overflow.
  struct Case {
    const char* what;
    std::string member, bytes, message_part;
  } cases[] = {
      {"bad magic", "data.npy", "\x93NUMPZ\x01\x00\x10\x00" + std::string(16, ' '), "bad magic"},
      {"short member", "data.npy", "\x93NUM", "bad magic"},
      {"header beyond member", "data.npy", npy("<f8", "(2,)", "", 5000), "header length runs beyond"},
      {"object dtype", "data.npy", npy("|O", "(2,)", bytes<double>({1, 2})), "unsupported element type '|O'"},
      {"text dtype", "data.npy", npy("<U3", "(2,)", bytes<double>({1, 2})), "unsupported element type"},
      {"shape longer than data", "data.npy", npy("<f8", "(5,)", bytes<double>({1, 2})), "does not match"},
      {"huge shape", "data.npy", npy("<f8", "(4294967296, 4294967296, 4294967296)", ""), "too large"},
      {"malformed header", "data.npy", npy("<f8", "(2,", bytes<double>({1, 2})), "malformed header"},
      {"data not 1-D", "data.npy", npy("<f8", "(1, 2)", bytes<double>({1, 2})), "'data' must be"},
      {"coordinate out of range", "coords.npy", npy("<i8", "(2, 2)", bytes<std::int64_t>({0, 3, 2, 0})),
       "out of range"},
      {"negative coordinate", "coords.npy", npy("<i8", "(2, 2)", bytes<std::int64_t>({0, -1, 2, 0})),
       "out of range"},
      {"coords rows differ from the shape", "coords.npy", npy("<i8", "(1, 2)", bytes<std::int64_t>({0, 1})),
       "rows for a shape"},
      {"coords columns differ from data", "coords.npy", npy("<i8", "(2, 1)", bytes<std::int64_t>({0, 1})),
       "columns for 2 stored values"},
      {"float coordinates", "coords.npy", npy("<f8", "(2, 2)", bytes<double>({0, 1, 2, 0})), "integer array"},
      {"negative extent", "shape.npy", npy("<i8", "(2,)", bytes<std::int64_t>({3, -3})), "negative extent"},
      {"missing member", "fill_value.npy", "", "no member 'fill_value'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> members = {
        {"data.npy", data}, {"shape.npy", shape}, {"fill_value.npy", fill}, {"coords.npy", coords}};
    for (auto it = members.begin(); it != members.end(); ++it)
      if (it->first == c.member) {
        if (c.bytes.empty()) members.erase(it);
        else it->second = c.bytes;
        // Leaving the loop is required, since erase() has invalidated the iterator.
        break;
      }
    const fs::path p = temp_file("hostile.npz");
    write_zip(p, members);
    // Only a ValueError is caught; an exception of another type escapes and fails the test.
    try {
      load_npz(p.string());
      ADD_FAILURE() << "loaded";
    } catch (const core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  // The untouched members load, so every case above failed for its own reason.
  const fs::path p = temp_file("good.npz");
  write_zip(p, {{"data.npy", data}, {"shape.npy", shape}, {"fill_value.npy", fill}, {"coords.npy", coords}});
  EXPECT_EQ(load_npz(p.string()).todense().f64(), (std::vector<double>{0, 0, 1, 2, 0, 0, 0, 0, 0}));

  // A path that does not exist is a FileError, while a file that exists but is no archive is a
  // ValueError.
  EXPECT_THROW(load_npz(temp_file("absent.npz").string()), core::FileError);
  std::ofstream(temp_file("text.npz")) << "not an archive";
  EXPECT_THROW(load_npz(temp_file("text.npz").string()), core::ValueError);
}

// The fill value takes the type of the stored values, as the array library
// casts it; one that type cannot hold is refused. It used to keep its own
// type, which a save then converted unchecked (0.5 became 0, 1e300 undefined).
TEST(SparseMatrixFile, TheFillValueTakesTheTypeOfTheStoredValues) {
  const std::string coords = npy("<i8", "(1, 2)", bytes<std::int64_t>({0, 2}));
  // Each call rewrites the same fill.npz, so a result has to be loaded before the next call. The
  // matrix has length 3 with values at 0 and 2, which leaves position 1 to show the fill.
  auto file = [&](const std::string& data, const std::string& fill) {
    const fs::path p = temp_file("fill.npz");
    write_zip(p, {{"data.npy", data}, {"shape.npy", npy("<i8", "(1,)", bytes<std::int64_t>({3}))},
                  {"fill_value.npy", fill}, {"coords.npy", coords}});
    return p.string();
  };
  const std::string ints = npy("<i8", "(2,)", bytes<std::int64_t>({7, -7}));
  const std::string reals = npy("<f8", "(2,)", bytes<double>({1.5, 2.5}));
  // Integer data turns the fill 2.75 into 2, dropping the fraction, and the dense form shows it
  // between 7 and -7.
  const COO truncated = load_npz(file(ints, npy("<f8", "()", bytes<double>({2.75}))));
  ASSERT_TRUE(truncated.fill_value().is_int());
  EXPECT_EQ(truncated.fill_value().as_int(), 2);
  EXPECT_EQ(truncated.todense().i64(), (std::vector<std::int64_t>{7, 2, -7}));
  const fs::path again = temp_file("fill_again.npz");
  save_npz(again.string(), truncated);
  EXPECT_EQ(load_npz(again.string()).fill_value().as_int(), 2);

  // A whole-number fill beyond 2^53 keeps every digit.
  const std::int64_t big = (std::int64_t{1} << 56) - 1;
  const COO exact = load_npz(file(ints, npy("<i8", "()", bytes<std::int64_t>({big}))));
  EXPECT_EQ(exact.todense().i64(), (std::vector<std::int64_t>{7, big, -7}));
  save_npz(again.string(), exact);
  EXPECT_EQ(load_npz(again.string()).fill_value().as_int(), big);

  // A complex element is a pair of doubles, real part first. With a zero imaginary part it can
  // become the real number 4.
  const COO real = load_npz(file(reals, npy("<c16", "()", bytes<double>({4.0, 0.0}))));
  ASSERT_TRUE(real.fill_value().is_float());
  EXPECT_EQ(real.fill_value().as_double(), 4.0);

  // The three refusals are a number beyond the 64-bit integer range, a NaN for integer data, and a
  // complex fill with a non-zero imaginary part for real data.
  for (const auto& [data, fill] : {std::pair{ints, npy("<f8", "()", bytes<double>({1e300}))},
                                   std::pair{ints, npy("<f8", "()", bytes<double>({NAN}))},
                                   std::pair{reals, npy("<c16", "()", bytes<double>({1.0, 2.0}))}}) {
    try {
      load_npz(file(data, fill));
      ADD_FAILURE() << "loaded";
    } catch (const core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot be held by"), std::string::npos) << e.what();
    }
  }
}

// A file may declare any shape: two stored values in a first axis of 2^40
// once made the reader allocate one offset per index of that axis.
TEST(SparseMatrixFile, AHugeNearlyEmptyShapeLoadsWithoutAllocatingIt) {
  const fs::path p = temp_file("long_axis.npz");
  write_zip(p, {{"data.npy", npy("<f8", "(2,)", bytes<double>({1, 2}))},
                {"shape.npy", npy("<i8", "(2,)", bytes<std::int64_t>({std::int64_t{1} << 40, 3}))},
                {"fill_value.npy", npy("<f8", "()", bytes<double>({0}))},
                {"coords.npy", npy("<i8", "(2, 2)", bytes<std::int64_t>({5, std::int64_t{1} << 39, 0, 2}))}});
  const COO m = load_npz(p.string());
  EXPECT_EQ(m.shape(), (Shape{std::size_t{1} << 40, 3}));
  EXPECT_EQ(m.coords(), (std::vector<std::int64_t>{5, std::int64_t{1} << 39, 0, 2}));
  // The first coordinates, 5 and 2^39, are already in ascending order, so it is the length of the
  // axis, not the order, that leaves the offsets out.
  EXPECT_TRUE(m.first_axis_starts().empty());
  // A first axis about as long as the values are many is still grouped.
  const COO grouped({{0, 0, 1}, {1, 2, 0}, {2, 1, 3}}, arr({1, 2, 3}, {3}), Shape{2, 3, 4});
  // The values of first index i occupy starts[i] up to but not including starts[i + 1]: 0 to 2 for
  // index 0 and 2 to 3 for index 1. That takes one offset more than the axis is long.
  EXPECT_EQ(grouped.first_axis_starts(), (std::vector<std::size_t>{0, 2, 3}));
}

}  // namespace
}  // namespace lumivar
