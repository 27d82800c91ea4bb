/*
 * Exercises whole-file reading and writing, folder creation, path checks and the lookup of
 * program, library and home folders on the real file system. Tests that write files do so inside a
 * TempFolder, which removes the folder when the test's scope ends. Expected failures are compared
 * by their full message, either through message_of or in a local handler.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "core/errors.hpp"

namespace {

namespace files = core::files;

// Owns a new folder for the length of one scope. mkdtemp writes the final name over the X letters,
// so the template must be a writable array and not a pointer to a literal.
struct TempFolder {
  std::string path;
  TempFolder() {
    char t[] = "/tmp/core_files_XXXXXX";
    if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
    path = t;
  }
  ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Takes a plain function pointer, so the lambdas passed in cannot capture and get their path
// through arg. An exception of another type passes through and fails the test.
std::string message_of(void (*f)(const std::string&), const std::string& arg) {
  try {
    f(arg);
  } catch (const core::FileError& e) {
    return e.what();
  }
  return "no FileError";
}

TEST(Files, ReadAndWriteWholeFiles) {
  TempFolder tmp;
  const std::string p = tmp.path + "/data.bin";
  // The length is given because the data holds a zero byte. The \r\n pair also shows that line
  // ends are not translated.
  const std::string bytes("a\0b\xff\r\n", 6);
  files::write_bytes(p, bytes);
  EXPECT_EQ(files::read_bytes(p), bytes);
  files::write_text(p, "short");  // truncates
  EXPECT_EQ(files::read_text(p), "short");

  // The position in the message counts bytes, not characters: the two-byte letter takes 3 and 4,
  // so the cut-off 0xc3 is at 6.
  files::write_bytes(p, "ok \xc3\xa9 \xc3");
  try {
    files::read_text(p);
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xc3 in position 6: unexpected end of data");
  }
  EXPECT_TRUE(files::exists(p));
  EXPECT_FALSE(files::is_folder(p));
}

TEST(Files, FailuresCarryTheConventionalText) {
  TempFolder tmp;
  EXPECT_EQ(message_of([](const std::string& p) { files::read_bytes(p); }, tmp.path + "/missing.json"),
            "[Errno 2] No such file or directory: '" + tmp.path + "/missing.json'");
  EXPECT_EQ(message_of([](const std::string& p) { files::read_bytes(p); }, tmp.path),
            "[Errno 21] Is a directory: '" + tmp.path + "'");
  EXPECT_EQ(message_of([](const std::string& p) { files::write_text(p, "x"); }, tmp.path + "/no/such.txt"),
            "[Errno 2] No such file or directory: '" + tmp.path + "/no/such.txt'");
  // A path that contains a single quote is shown in double quotes.
  EXPECT_EQ(message_of([](const std::string& p) { files::read_bytes(p); }, "it's"),
            "[Errno 2] No such file or directory: \"it's\"");
}

TEST(Files, PathsWithAnEmbeddedNulAreRefused) {
  TempFolder tmp;
  files::write_text(tmp.path + "/a.csv", "x");
  // A C call would stop at the NUL and reach the existing a.csv, so the write below would
  // overwrite that file if the path were not refused first.
  const std::string cut = tmp.path + "/a.csv" + std::string(1, '\0') + ".x";
  const std::string message = "embedded NUL character in path '" + tmp.path + "/a.csv\\x00.x'";
  const std::function<void()> calls[] = {
      [&] { files::read_bytes(cut); }, [&] { files::read_text(cut); }, [&] { files::write_text(cut, "y"); },
      [&] { files::make_folder(cut); }, [&] { files::check_path(cut); }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_EQ(files::read_text(tmp.path + "/a.csv"), "x");  // untouched
  // The two queries answer false instead of throwing, even though the part before the NUL exists.
  EXPECT_FALSE(files::exists(cut));
  EXPECT_FALSE(files::is_folder(tmp.path + std::string(1, '\0')));
}

TEST(Files, MakeFolderCreatesOneLevel) {
  TempFolder tmp;
  const std::string sub = tmp.path + "/project";
  EXPECT_TRUE(files::make_folder(sub));
  EXPECT_TRUE(files::is_folder(sub));
  EXPECT_FALSE(files::make_folder(sub));  // already there
  EXPECT_THROW(files::make_folder(tmp.path + "/a/b"), core::FileError);
  files::write_text(sub + "/f", "");
  // An existing folder gives false, but a plain file of that name is an error.
  EXPECT_EQ(message_of([](const std::string& p) { files::make_folder(p); }, sub + "/f"),
            "[Errno 17] File exists: '" + sub + "/f'");
}

TEST(Files, ProgramLibraryAndHomeFolders) {
  // The test program and the library both sit in the build folder.
  const std::string exe = files::executable_folder();
  EXPECT_TRUE(files::exists(exe + "/test_core"));
  EXPECT_EQ(exe.find("/proc"), std::string::npos);
  EXPECT_EQ(files::library_folder(reinterpret_cast<const void*>(&files::home_folder)), exe);
  static int local = 0;
  EXPECT_EQ(files::library_folder(&local), exe);  // an address of the program itself
  // Address 16 lies in no loaded module.
  EXPECT_THROW(files::library_folder(reinterpret_cast<const void*>(16)), core::RuntimeError);

  const char* saved = std::getenv("HOME");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(files::home_folder(), "/some/home");
  unsetenv("HOME");
  EXPECT_FALSE(files::home_folder().empty());  // from the password database
  if (saved) setenv("HOME", before.c_str(), 1);
}

}  // namespace
