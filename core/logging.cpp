/*
 * Keeps loggers arranged by dotted name and passes each accepted message to the sinks found on the
 * way up to the root. One process-wide registry owns the loggers, and its mutex guards their
 * levels, sinks, formats and propagation flags. log() first compares the message's level with the
 * nearest level set on the logger or an ancestor, then walks upwards and renders the line in each
 * sink's own format. Formats are checked when a handler is installed, before anything is changed.
 */
#include "core/logging.hpp"

#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "core/errors.hpp"

namespace core::logging {

const char* level_name(Level level) {
  switch (level) {
    case Level::NotSet: return "NOTSET";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "?";
}

struct Registry {
  std::mutex mutex;
  // Entries are not removed, so a reference from get_logger stays valid. std::less<> allows a
  // lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger root_logger{"root"};

  // Gives the search in effective_level a level to end on when the loggers below have none set.
  Registry() { root_logger.level_ = Level::Warning; }

  static Registry& get() {
    static Registry* r = new Registry();  // never destroyed: loggers outlive static destructors
    return *r;
  }

  // Nearest existing ancestor by dotted name, else the root. Caller holds the mutex.
  const Logger* ancestor_of(std::string_view name) {
    // "a.b.c" tries "a.b", then "a". Names that were never requested are skipped, so the hierarchy
    // needs no placeholder loggers.
    for (auto dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.')) {
      name = name.substr(0, dot);
      if (auto it = loggers.find(name); it != loggers.end()) return it->second.get();
    }
    return &root_logger;
  }
};

namespace {

void check_format(const std::string& format) {
  static const char* const kFields[] = {"%(levelname)s", "%(message)s", "%(name)s", "%(levelno)d"};
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    bool known = false;
    for (const char* f : kFields) {
      // compare stops at the end of the format, so a field cut short, such as "%(name", does not
      // match and is refused below.
      if (format.compare(i, std::char_traits<char>::length(f), f) == 0) {
        i += std::char_traits<char>::length(f) - 1;
        known = true;
        break;
      }
    }
    if (!known) throw ValueError("unsupported field in logging format: " + format.substr(i));
  }
}

std::string render(const std::string& format, const std::string& name, Level level, std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    auto field = [&](const char* f) {
      const std::size_t n = std::char_traits<char>::length(f);
      if (format.compare(i, n, f) != 0) return false;
      // Stops on the field's last character, because the loop's ++i steps past it.
      i += n - 1;
      return true;
    };
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (field("%(levelname)s")) {
      out += level_name(level);
    } else if (field("%(message)s")) {
      out += message;
    } else if (field("%(name)s")) {
      out += name;
    } else if (field("%(levelno)d")) {
      out += std::to_string(static_cast<int>(level));
    } else {
      out += '%';
    }
  }
  return out;
}

void emit(std::ostream& sink, const std::string& line) {
  // A sink that throws must not make the code that logs fail, so the exception ends here.
  try {
    sink << line << '\n';
    sink.flush();
  } catch (...) {
  }
}

}  // namespace

Logger::Logger(std::string name) : name_(std::move(name)) {}

const Logger* Logger::parent() const {
  // Takes no lock: effective_level and log call this with the mutex held, and a std::mutex cannot
  // be locked twice by one thread.
  Registry& r = Registry::get();
  if (this == &r.root_logger) return nullptr;
  return r.ancestor_of(name_);
}

void Logger::set_level(Level level) {
  std::lock_guard<std::mutex> lock(Registry::get().mutex);
  level_ = level;
}

Level Logger::level() const {
  std::lock_guard<std::mutex> lock(Registry::get().mutex);
  return level_;
}

Level Logger::effective_level() const {
  std::lock_guard<std::mutex> lock(Registry::get().mutex);
  // Reads level_ directly, since level() would lock the mutex again.
  for (const Logger* l = this; l; l = l->parent())
    if (l->level_ != Level::NotSet) return l->level_;
  return Level::NotSet;
}

bool Logger::enabled_for(Level level) const { return static_cast<int>(level) >= static_cast<int>(effective_level()); }

void Logger::set_handler(std::ostream* sink, std::string format) {
  // Checked first, so a bad format throws and leaves the previous handler in place.
  check_format(format);
  std::lock_guard<std::mutex> lock(Registry::get().mutex);
  // Only the pointer is kept; the stream must live as long as it is installed. Null removes the
  // handler.
  sink_ = sink;
  format_ = std::move(format);
}

bool Logger::has_handler() const {
  std::lock_guard<std::mutex> lock(Registry::get().mutex);
  return sink_ != nullptr;
}

void Logger::set_propagate(bool propagate) {
  std::lock_guard<std::mutex> lock(Registry::get().mutex);
  propagate_ = propagate;
}

void Logger::log(Level level, std::string_view message) const {
  // Must come before the lock below, as it takes and releases the same mutex. Levels set on
  // ancestors that own a sink are not tested again during the walk.
  if (!enabled_for(level)) return;
  std::lock_guard<std::mutex> lock(Registry::get().mutex);
  bool handled = false;
  // With sinks on "a" and the root, a message to "a.b" is written twice, each time with the name
  // "a.b", unless propagation is off on "a.b" or "a".
  for (const Logger* l = this; l; l = l->propagate_ ? l->parent() : nullptr) {
    if (l->sink_) {
      emit(*l->sink_, render(l->format_, name_, level, message));
      handled = true;
    }
  }
  // Without any sink on the way, warnings and worse still reach standard error as the bare
  // message; lower levels are dropped.
  if (!handled && static_cast<int>(level) >= static_cast<int>(Level::Warning)) emit(std::cerr, std::string(message));
}

Logger& root() { return Registry::get().root_logger; }

Logger& get_logger(std::string_view name) {
  // Both names mean the root logger, so the map never gets a separate entry called "root".
  if (name.empty() || name == "root") return root();
  Registry& r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) it = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  return *it->second;
}

bool basic_config(Level level, std::string format, std::ostream* sink) {
  check_format(format);
  Registry& r = Registry::get();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The first configuration wins, including a sink given to the root by set_handler; the level
  // then stays unchanged too.
  if (r.root_logger.sink_) return false;
  r.root_logger.sink_ = sink ? sink : &std::cerr;
  r.root_logger.format_ = std::move(format);
  r.root_logger.level_ = level;
  return true;
}

}  // namespace core::logging
