/*
 * Parses comma-separated optical data files into wavelength and value tables and answers n, k and
 * absorption queries by interpolating in them. A file passes through read_numeric_rows and
 * column_table, and the load methods store the result as arrays in the object's attributes.
 * Queries go the other way: table_of fetches the attribute, checks its shape and splits it into
 * two vectors, so the attribute must have been loaded or set first. The class info at the end
 * exposes the same loaders and queries by name.
 */
#include "lumivar_lite/absorption_calculator/material.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string_view>

#include "core/array_ops.hpp"
#include "core/files.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

// ------------------------------------------------------------ reader

core::NDArray MaterialTable::to_array() const {
  // Row-major layout: wavelengths {1, 2} with values {3, 4} become {1, 2, 3, 4}. The shape is
  // taken from wavelength alone, so both vectors must have the same length.
  std::vector<double> flat(wavelength);
  flat.insert(flat.end(), values.begin(), values.end());
  return core::NDArray(std::move(flat), core::NDArray::Shape{2, wavelength.size()});
}

namespace {

// CR and LF are missing from the set because read_numeric_rows has already cut them off. The
// result is a view into s, so it must not outlive the text behind it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Converts the whole trimmed field or throws; an empty field and trailing text such as '1.5x' both
// fail. The column is counted from 0 here and from 1 in the message.
double parse_field(std::string_view raw, const std::string& path, std::size_t line, std::size_t column) {
  const std::string_view f = trim(raw);
  std::string_view digits = f;
  bool ok = !digits.empty();
  // std::from_chars does not accept a leading plus, so it is removed by hand. The second sign
  // check keeps '+-5' from passing as -5.
  if (ok && digits.front() == '+') {
    digits.remove_prefix(1);
    ok = !digits.empty() && digits.front() != '-' && digits.front() != '+';
  }
  double v = 0.0;
  if (ok) {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // This comes before the range check so that '1e999x' is rejected rather than read as infinity:
    // from_chars reports the end of the matched text even when the value is out of range.
    if (ptr != digits.data() + digits.size()) {
      ok = false;
    } else if (ec == std::errc::result_out_of_range) {
      // Overflow gives an infinity and underflow zero, as text-to-number conversion does.
      const std::string s(digits);
      v = std::strtod(s.c_str(), nullptr);
    } else if (ec != std::errc()) {
      ok = false;
    }
  }
  if (!ok)
    throw core::ValueError("could not convert string '" + std::string(f) + "' to float64 at line " +
                           std::to_string(line) + ", column " + std::to_string(column + 1) +
                           " of file: " + path);
  return v;
}

}  // namespace

std::vector<std::vector<double>> read_numeric_rows(const std::string& path) {
  const std::string text = core::files::read_text(path);
  std::vector<std::vector<double>> rows;
  std::size_t pos = 0, line_no = 0;
  // With <= the loop also visits the empty line after a final line break, which is skipped as
  // blank. The last line sets next to text.size() + 1, since stopping at text.size() would repeat
  // that empty line for ever.
  while (pos <= text.size()) {
    // Lines end at LF, CR LF or a lone CR.
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    ++line_no;
    std::size_t next = end;
    // CR LF is stepped over as one break; taking it as two would add an empty line and put the
    // line numbers in error messages out.
    if (next < text.size()) next += (text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n') ? 2 : 1;
    else next = text.size() + 1;
    pos = next;
    if (line_no == 1) continue;  // header
    const auto hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    if (trim(line).empty()) continue;
    std::vector<double> row;
    std::size_t start = 0;
    // A comma at the end of a line leaves one more empty field, which parse_field rejects:
    // '500,1.5,' fails at column 3.
    while (true) {
      const auto comma = line.find(',', start);
      const std::string_view field =
          line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      row.push_back(parse_field(field, path, line_no, row.size()));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // The first kept row sets the width, so callers need to check rows.front() alone before they
    // index a column.
    if (!rows.empty() && row.size() != rows.front().size())
      throw core::ValueError("the number of columns changed from " + std::to_string(rows.front().size()) + " to " +
                             std::to_string(row.size()) + " at line " + std::to_string(line_no) +
                             " of file: " + path);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {
// The caller must have checked that col lies inside the rows. Wavelengths go from nanometres to
// metres: 500 becomes 5e-7.
MaterialTable column_table(const std::vector<std::vector<double>>& rows, std::size_t col) {
  MaterialTable t;
  t.wavelength.reserve(rows.size());
  t.values.reserve(rows.size());
  for (const auto& r : rows) {
    t.wavelength.push_back(r[0] / 1e9);
    t.values.push_back(r[col]);
  }
  return t;
}
}  // namespace

MaterialTable read_single_table(const std::string& path) {
  const auto rows = read_numeric_rows(path);
  if (rows.empty() || rows.front().size() < 2) throw core::ValueError("Expected at least 2 columns in file: " + path);
  return column_table(rows, 1);
}

std::pair<MaterialTable, MaterialTable> read_nk_tables(const std::string& path) {
  const auto rows = read_numeric_rows(path);
  if (rows.empty() || rows.front().size() < 3)
    throw core::ValueError("Expected at least 3 columns in nk file: " + path);
  const std::size_t k_col = rows.front().size() > 3 ? 3 : 2;
  return {column_table(rows, 1), column_table(rows, k_col)};
}

// ------------------------------------------------------------ SimpleMaterial

namespace {

core::Value table_value(const MaterialTable& t) { return std::make_shared<core::NDArray>(t.to_array()); }

std::string path_text(const core::Value& v, const char* what) {
  if (v.is_str()) return v.as_str();
  if (v.is_path()) return v.as_path().text;
  throw core::TypeError(std::string(what) + " must be a path text, got " + v.type_name());
}

}  // namespace

std::string SimpleMaterial::path_of(const char* field) const { return path_text(get_attr(field), field); }

// The file is read and converted before the attribute is set, so a failing read leaves the earlier
// table in place.
void SimpleMaterial::load_n_data() { fields_.set("n_data", table_value(read_single_table(path_of("n_path")))); }

void SimpleMaterial::load_k_data() { fields_.set("k_data", table_value(read_single_table(path_of("k_path")))); }

void SimpleMaterial::load_nk_data() {
  const core::Value n_path = get_attr("n_path");
  if (n_path.is_str() || n_path.is_path()) {
    auto [n, k] = read_nk_tables(path_text(n_path, "n_path"));
    fields_.set("n_data", table_value(n));
    fields_.set("k_data", table_value(k));
    return;
  }
  const std::vector<core::Value>* entries = nullptr;
  if (n_path.is_list()) entries = &n_path.as_list()->items;
  else if (n_path.is_tuple()) entries = &n_path.as_tuple()->items;
  if (!entries) throw core::TypeError("n_path must be a path text or a list of {parameter, path} maps");
  if (entries->empty()) throw core::ValueError("n_path holds no {parameter, path} entries");
  // Read everything first, so a failing file leaves the earlier tables in place.
  auto n_list = core::make_list(), k_list = core::make_list();
  std::vector<double> parameters;
  for (const core::Value& e : *entries) {
    if (!e.is_dict()) throw core::TypeError("each n_path entry must be a map with 'parameter' and 'path'");
    const core::Dict& d = *e.as_dict();
    parameters.push_back(d.at(core::Value("parameter")).as_double());
    auto [n, k] = read_nk_tables(path_text(d.at(core::Value("path")), "path"));
    n_list->items.push_back(table_value(n));
    k_list->items.push_back(table_value(k));
  }
  // table_of uses the first table of a list, so nk_parameter is set to the parameter of that first
  // entry. It keeps the value as given, not the converted double.
  const core::Value first = entries->front().as_dict()->at(core::Value("parameter"));
  fields_.set("n_data", n_list);
  fields_.set("k_data", k_list);
  fields_.set("nk_parameters", array_value(std::move(parameters)));
  fields_.set("nk_parameter", first);
}

MaterialTable SimpleMaterial::table_of(const char* field) const {
  core::Value v = get_attr(field);
  if (v.is_list()) {
    if (v.as_list()->items.empty()) throw core::ValueError(std::string(field) + " holds no tables");
    v = v.as_list()->items.front();
  }
  const core::NDArray a = to_float_array(v, field);
  if (a.ndim() != 2 || a.shape()[0] != 2 || a.shape()[1] == 0)
    throw core::ValueError(std::string(field) + " must be a table of 2 rows (wavelengths, values) and at least one column");
  const std::size_t n = a.shape()[1];
  MaterialTable t;
  // Row 0 fills the first n doubles and row 1 the rest, the reverse of MaterialTable::to_array.
  t.wavelength.assign(a.f64().begin(), a.f64().begin() + static_cast<std::ptrdiff_t>(n));
  t.values.assign(a.f64().begin() + static_cast<std::ptrdiff_t>(n), a.f64().end());
  return t;
}

// The table is fetched and copied on each call, so a newly loaded table counts at once; for many
// wavelengths the vector form does this work once.
double SimpleMaterial::n(double wavelength) const {
  const MaterialTable t = n_table();
  return core::interp(wavelength, t.wavelength, t.values);
}

double SimpleMaterial::k(double wavelength) const {
  const MaterialTable t = k_table();
  return core::interp(wavelength, t.wavelength, t.values);
}

std::vector<double> SimpleMaterial::n(const std::vector<double>& wavelengths) const {
  const MaterialTable t = n_table();
  return core::interp(wavelengths, t.wavelength, t.values);
}

std::vector<double> SimpleMaterial::k(const std::vector<double>& wavelengths) const {
  const MaterialTable t = k_table();
  return core::interp(wavelengths, t.wavelength, t.values);
}

double SimpleMaterial::alpha(double wavelength) const { return 4 * std::numbers::pi * k(wavelength) / wavelength; }

std::vector<double> SimpleMaterial::alpha(const std::vector<double>& wavelengths) const {
  std::vector<double> out = k(wavelengths);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 4 * std::numbers::pi * out[i] / wavelengths[i];
  return out;
}

std::string SimpleMaterial::repr() const {
  const core::Value* name = fields_.find("name");
  if (!name) return "<SimpleMaterial>";
  return "<SimpleMaterial " + core::str(*name) + ">";
}

namespace {

// n, k and alpha of a number give a number, of anything else an array.
core::Value spectral(const SimpleMaterial& m, const core::Value& wl, int which) {
  // which is 0 for n, 1 for k and 2 for alpha, matching the order of names in static_class_info.
  auto one = [&](double w) { return which == 0 ? m.n(w) : which == 1 ? m.k(w) : m.alpha(w); };
  if (is_scalar(wl)) return one(to_double_vector(wl, "wavelength").at(0));
  const std::vector<double> w = to_double_vector(wl, "wavelength");
  return array_value(which == 0 ? m.n(w) : which == 1 ? m.k(w) : m.alpha(w));
}

}  // namespace

const core::ClassInfo& SimpleMaterial::static_class_info() {
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "lumivar_lite.absorption_calculator";
    c.qualname = "SimpleMaterial";
    c.keyword_attributes = true;
    c.make_blank = [] { return std::make_shared<SimpleMaterial>(); };
    // Wraps a loader without arguments as a callable method that returns an empty value. The cast
    // relies on the method being called on a SimpleMaterial.
    auto loader = [](void (SimpleMaterial::*f)()) {
      core::Method m;
      m.call = [f](core::Object& o, core::BoundArgs&) -> core::Value {
        (static_cast<SimpleMaterial&>(o).*f)();
        return core::Value();
      };
      return m;
    };
    c.methods.set("load_n_data", loader(&SimpleMaterial::load_n_data));
    c.methods.set("load_k_data", loader(&SimpleMaterial::load_k_data));
    c.methods.set("load_nk_data", loader(&SimpleMaterial::load_nk_data));
    const char* names[] = {"n", "k", "alpha"};
    for (int which = 0; which < 3; ++which) {
      core::Method m;
      m.signature.params = {core::Param{"wavelength", std::nullopt, false}};
      m.call = [which](core::Object& o, core::BoundArgs& a) {
        return spectral(static_cast<SimpleMaterial&>(o), a[0], which);
      };
      c.methods.set(names[which], m);
    }
    return c;
  }();
  return info;
}

void add_material_names(core::OrderedMap<core::Value>& names) {
  names.set("SimpleMaterial",
            std::make_shared<core::Function>("SimpleMaterial", core::Signature{}, [](core::BoundArgs&) -> core::Value {
              return std::make_shared<SimpleMaterial>();
            }));
}

}  // namespace lumivar
