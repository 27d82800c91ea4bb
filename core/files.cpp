/*
 * Wraps the POSIX file calls so that a failure surfaces as an exception carrying the errno text
 * and the quoted path. Reading, writing and creating a folder check the path for NUL first, then
 * make the system call and hand errno to one shared thrower, while the two existence tests answer
 * false instead. An open descriptor belongs to a small owner object, so a throw in the middle of a
 * transfer still closes it. The lookups for the program and library folders resolve symbolic links
 * before cutting off the last path component.
 */
#include "core/files.hpp"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/errors.hpp"
#include "core/utf8.hpp"
#include "core/value.hpp"

namespace core::files {

void throw_file_error(int error_number, const std::string& path) {
  // The path is quoted the way a programmer's repr would quote it.
  throw FileError("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": " +
                  core::repr(Value(path)));
}

void check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    throw ValueError("embedded NUL character in path " + core::repr(Value(path)));
}

namespace {

// Closes the descriptor on every path out.
struct Descriptor {
  // Negative means there is nothing to close: open failed, or write_bytes took the descriptor
  // back.
  int fd;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string parent_folder(const std::string& file) {
  auto slash = file.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "/x/a.txt" gives "/x".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

std::string resolved(const char* path) {
  // With a null buffer realpath allocates the result by malloc, hence the release through free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
  if (!real) throw_file_error(errno, path);
  return real.get();
}

}  // namespace

std::string read_bytes(const std::string& path) {
  check_path(path);
  Descriptor d(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (d.fd < 0) throw_file_error(errno, path);
  std::string out;
  struct stat st{};
  // The size only reserves memory. The loop reads until end of file, so a file that grows
  // meanwhile or reports size 0 is still read whole.
  if (::fstat(d.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(d.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was transferred, so the same read is tried again.
      if (errno == EINTR) continue;
      throw_file_error(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_text(const std::string& path) {
  std::string text = read_bytes(path);
  utf8::check(text);
  return text;
}

void write_bytes(const std::string& path, std::string_view data) {
  check_path(path);
  Descriptor d(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (d.fd < 0) throw_file_error(errno, path);
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data; the next round continues at the first byte not yet
    // taken.
    ssize_t n = ::write(d.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
  int fd = d.fd;
  // Given up before the close, or the destructor would close the same number a second time. The
  // explicit close lets a late write error reach the caller.
  d.fd = -1;
  if (::close(fd) != 0) throw_file_error(errno, path);
}

void write_text(const std::string& path, std::string_view text) { write_bytes(path, text); }

bool exists(const std::string& path) {
  struct stat st{};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st{};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw RuntimeError("Could not determine home directory.");
}

std::string executable_folder() { return parent_folder(resolved("/proc/self/exe")); }

std::string library_folder(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map)
    throw RuntimeError("no loaded library contains the given address");
  // The program itself has an empty name in the link map (the loader would
  // report argv[0], which need not be a usable path).
  if (!map->l_name || !*map->l_name) return executable_folder();
  return parent_folder(resolved(map->l_name));
}

bool make_folder(const std::string& path) {
  check_path(path);
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  // Saved at once, because the stat call inside is_folder may overwrite errno.
  int err = errno;
  if (err == EEXIST && is_folder(path)) return false;
  throw_file_error(err, path);
}

}  // namespace core::files
