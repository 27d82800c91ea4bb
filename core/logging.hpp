// Named loggers in the conventional shape.
//
// Loggers form a tree by dotted names ("lumivar_lite.tmm" sits below
// "lumivar_lite", every logger below the root). A logger without a level of
// its own takes its parent's; the root starts at WARNING. A message at or
// above the effective level goes to the handler of the logger and of each
// ancestor in turn (stopping after a logger that does not propagate). When no
// handler is met at all, WARNING and above are written as the bare message to
// standard error. Handlers write "<formatted line>\n" and flush.
//
// Formats use the fields %(levelname)s, %(message)s, %(name)s, %(levelno)d and
// the literal "%%"; any other field is refused with ValueError when set.
// All operations are safe to call from several threads and never throw on a
// failing stream.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace core::logging {

enum class Level : int { NotSet = 0, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET".
const char* level_name(Level level);

class Logger {
 public:
  const std::string& name() const { return name_; }

  // NotSet: take the parent's level.
  void set_level(Level level);
  Level level() const;
  Level effective_level() const;
  bool enabled_for(Level level) const;

  // Writes this logger's messages (and those propagated from below) to `sink`
  // in `format`. A null sink removes the handler.
  void set_handler(std::ostream* sink, std::string format = "%(levelname)s:%(name)s:%(message)s");
  void remove_handler() { set_handler(nullptr); }
  bool has_handler() const;
  void set_propagate(bool propagate);

  void log(Level level, std::string_view message) const;
  void debug(std::string_view message) const { log(Level::Debug, message); }
  void info(std::string_view message) const { log(Level::Info, message); }
  void warning(std::string_view message) const { log(Level::Warning, message); }
  void error(std::string_view message) const { log(Level::Error, message); }
  void critical(std::string_view message) const { log(Level::Critical, message); }

  explicit Logger(std::string name);  // use get_logger()

 private:
  friend struct Registry;
  friend bool basic_config(Level, std::string, std::ostream*);
  const Logger* parent() const;

  std::string name_;
  Level level_ = Level::NotSet;
  std::ostream* sink_ = nullptr;
  std::string format_;
  bool propagate_ = true;
};

// The logger of that name, the same object for the life of the process.
// "" or "root" is the root logger.
Logger& get_logger(std::string_view name);
Logger& root();

// The conventional one-time set-up: when the root has no handler yet, give it
// one writing to `sink` (standard error by default) in `format`, and set the
// root's level. Returns false, changing nothing, when the root already has a
// handler.
bool basic_config(Level level, std::string format = "%(levelname)s:%(name)s:%(message)s",
                  std::ostream* sink = nullptr);

}  // namespace core::logging
