// The solver summary, the I-V curve file, the module's load step and the
// operations it offers to the object model.
#include <cctype>
#include <cstdlib>
#include <string>

#include "Quarnel/brannoc/iv_job_heap.hpp"
#include "Quarnel/circuit_model_internal.hpp"
#include "Quarnel/device_analysis.hpp"
#include "Quarnel/object_model_helpers.hpp"
#include "Quarnel/utilities.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/value.hpp"

namespace quarnel {

using circuit_detail::group_arg;
using namespace object_model;

namespace {

// The newline is part of the constant, so a section is closed by appending it as it stands, and
// the text before it has to end its own last line.
const std::string kSeparator = std::string(76, '-') + "\n";

std::string fmt(const char* f, double v) { return core::format_printf(f, v); }

// A stage that has no entry in the heap's timers reads as zero, so the report prints 0.000000s for
// it instead of failing.
double timer(const brannoc::IV_Job_Heap& heap, const char* key) {
  const double* t = heap.timers.find(key);
  return t ? *t : 0.0;
}

std::string word_or_unknown(const std::optional<std::string>& v) { return v ? *v : "unknown"; }

// The test goes by the object model's class information and not by the C++ type. Its result
// decides which parameters solver_summary_heap prints and which cell_or_module value it passes on.
bool is_cell_like(const CircuitComponent& c) {
  const core::ClassInfo& cls = c.class_info();
  return cls.is_subclass_of(Cell::static_class()) || cls.is_subclass_of(MultiJunctionCell::static_class());
}

}  // namespace

// ------------------------------------------------------------------ summary

std::string solver_summary_heap(const brannoc::IV_Job_Heap& heap, int display_or_latex) {
  // The front component is taken as the root of the whole circuit. Both checks run before any text
  // is built: an empty heap gives a ValueError, and a first component that is not a CircuitGroup
  // gives a TypeError.
  if (heap.components.empty()) throw core::ValueError("the job heap holds no components");
  auto root = std::dynamic_pointer_cast<CircuitGroup>(heap.components.front());
  if (!root) throw core::TypeError("the root of the job heap is not a CircuitGroup");
  const CircuitGroup& r = *root;

  std::string out;
  out += r.refined_IV() ? "I-V Parameters:\n" : "I-V Parameters (coarse - run get_Pmax() to get refinement!):\n";
  const bool cell = is_cell_like(r);
  // The third argument is 0 for cells and 1 for other groups. The last two switch the cap on
  // decimals off and the bounds on, the reverse of the defaults that the function table offers for
  // get_IV_parameter_words.
  const IVParameterWords words = get_IV_parameter_words(r, display_or_latex, cell ? 0 : 1, false, true);
  // These lists fix both the choice and the order of the printed lines. Jsc, Jmp, Eff and Area
  // appear for cell-like roots alone; a key for which no words came back is skipped without a
  // message.
  static const std::vector<std::string> cell_keys{"Isc", "Jsc", "Imp", "Jmp", "Voc", "Vmp", "FF", "Pmax", "Eff", "Area"};
  static const std::vector<std::string> group_keys{"Isc", "Imp", "Voc", "Vmp", "FF", "Pmax"};
  for (const std::string& key : cell ? cell_keys : group_keys)
    if (const std::string* line = words.words.find(key)) out += *line + "\n";
  out += kSeparator;

  const std::optional<OperatingPoint> op = r.operating_point();
  // A voltage or a current may be missing even when an operating point exists, so both are tested
  // before they are dereferenced.
  if (op && op->V && op->I) {
    out += "Operating Point:\n";
    out += "V = " + fmt("%.6f", *op->V) + " V, I = " + fmt("%.6f", -*op->I) + " A\n";
    out += kSeparator;
  }

  // This flag controls two separate places, the Kirchhoff errors here and the refinement time
  // further down, so both appear or vanish with the bottom-up operating point.
  const bool bottom_up = r.bottom_up_operating_point().has_value();
  if (bottom_up) {
    // The heap may return no result, and then the section is left out along with its separator.
    // The first number of the pair is the voltage error, the second the current error.
    if (const auto errors = heap.calc_Kirchoff_law_errors()) {
      out += "Calculation Error of Operating Point:\n";
      out += "Kirchhoff's Voltage Law deviation: V error <= " + fmt("%.3e", errors->first) + " V\n";
      out += "Kirchhoff's Current Law deviation: I error <= " + fmt("%.3e", errors->second) + " A\n";
      out += kSeparator;
    }
  }

  const bool bounds = r.curve(CurveKind::lower).has_value();
  // The total starts with the two stages that are printed unconditionally. Refinement and bounds
  // are added in the same branches that print them, so the total matches the lines shown: build
  // 0.5, curves 1.25 and refinement 0.25 without bounds give 2.000000s.
  double total = timer(heap, "build") + timer(heap, "IV");
  out += "Calculation Times:\n";
  out += "Build: " + fmt("%.6f", timer(heap, "build")) + "s\n";
  out += "I-V curve stacks: " + fmt("%.6f", timer(heap, "IV")) + "s\n";
  if (bottom_up) {
    out += "Refinement around operating point: " + fmt("%.6f", timer(heap, "refine")) + "s\n";
    total += timer(heap, "refine");
  }
  if (bounds) {
    out += "Uncertainty Calculations: " + fmt("%.6f", timer(heap, "bounds")) + "s\n";
    total += timer(heap, "bounds");
  }
  out += "Total: " + fmt("%.6f", total) + "s\n";
  return out;
}

// Joins the report from a header, the solver part, the circuit's size, the solver settings and the
// build's git facts. display_or_latex has no effect here except that it is handed on to
// solver_summary_heap, which passes it to get_IV_parameter_words.
std::string solver_summary(const CircuitGroup& group, int display_or_latex) {
  std::string out = kSeparator;
  out += "I-V Solver Summary for ";
  const Value name = group.name();
  // A name can be none or turn into empty text; in both cases the "of" is dropped and the class
  // name follows directly.
  if (!name.is_none()) {
    const std::string text = core::str(name);
    if (!text.empty()) out += text + " of ";
  }
  out += " type " + group.class_info().qualname + ":\n";
  core::DateTime now = core::DateTime::now_local();
  // Clearing the microseconds cuts the time stamp to whole seconds.
  now.microsecond = 0;
  out += "Reported on " + now.iso() + "\n";
  out += kSeparator;

  const IVJobHeapApi* heap = group.job_heap();
  // Both a job heap and a curve are needed. If either is missing, the report says so in one line
  // and still goes on with the sections below.
  if (heap && group.IV()) {
    // The group hands out its heap through an interface, while the summary needs the components
    // and timers of the concrete class. Another implementation of the interface ends in a
    // TypeError that names the group's class.
    const auto* real = dynamic_cast<const brannoc::IV_Job_Heap*>(heap);
    if (!real) throw core::TypeError("the job heap of the " + group.class_info().qualname + " is not an IV_Job_Heap");
    out += solver_summary_heap(*real, display_or_latex);
  } else {
    out += "I-V Curve has not been calculated\n";
  }

  // The heap summary ends with its total line and no separator, so this one closes either branch.
  out += kSeparator;
  out += "CircuitGroup Information:\n";
  out += "Circuit Depth: " + std::to_string(group.circuit_depth()) + "\n";
  out += "Number of Circuit Elements: " + std::to_string(group.num_circuit_elements()) + "\n";

  out += kSeparator;
  out += "Solver Environment Variables:\n";
  // If the parameter set is missing or its data is not a map, the heading stands alone and no
  // error is raised.
  if (auto set = ParameterSet::get_set("solver_env_variables"); set && set->data().is_dict())
    for (const auto& [key, value] : set->data().as_dict()->entries)
      out += core::str(key) + ": " + core::str(value) + "\n";

  out += kSeparator;
  const GitInfo& git = git_info();
  out += "Quarnel Version: " + std::string(package_version) + "\n";
  out += "git commit: " + word_or_unknown(git.git_hash) + "\n";
  out += "git commit date: " + word_or_unknown(git.git_date) + "\n";
  // The flag has three states: True, False, and unknown when no value is present.
  out += "git commit dirty: " + (git.dirty ? std::string(*git.dirty ? "True" : "False") : "unknown") + "\n";
  out += kSeparator;
  return out;
}

// The file is written with display_or_latex set to 1, whereas the solver_summary method defaults
// to 0, so the saved text need not equal what that method returns by default.
void save_solver_summary(const CircuitGroup& group, const std::string& filepath) {
  core::files::write_text(filepath, solver_summary(group, 1));
}

// ------------------------------------------------------------------ curve file

void save_IV_curve(const IVTable& table, const std::string& filepath) {
  // The loop below reads both columns with one index, so unequal lengths are refused before
  // anything is written.
  if (table.V.size() != table.I.size()) throw core::ValueError("IV_table must be shape (2, N)");
  // The file is tab-separated with one header line; an empty table yields the header alone. %.17e
  // prints 18 significant digits, more than the 17 a double needs to be read back exactly, so 0.5
  // becomes 5.00000000000000000e-01.
  std::string out = "V(V)\tI(A)\n";
  for (std::size_t i = 0; i < table.size(); ++i)
    out += fmt("%.17e", table.V[i]) + "\t" + fmt("%.17e", table.I[i]) + "\n";
  core::files::write_text(filepath, out);
}

// Converts the array first and then uses the table overload, which keeps the length check and the
// file format in one place.
void save_IV_curve(const core::NDArray& table, const std::string& filepath) {
  save_IV_curve(IVTable::from_ndarray(table), filepath);
}

void save_IV_curve(const CircuitComponent& component, const std::string& filepath) {
  // Without a curve the function returns quietly: no file is created, and one already at that path
  // is left as it is. Callers get no sign of this.
  if (!component.IV()) return;
  save_IV_curve(IVTable::from_component(component), filepath);
}

// ------------------------------------------------------------------ dynamic forms

namespace {

// An integer option such as an interpolation method.
int integer(const Value& v, const std::string& what) { return static_cast<int>(integer_arg(v, what)); }

// Accepts a path object as well as text; any other value is left to text_arg, which receives the
// argument's name.
std::string path_text(const Value& v) {
  if (v.is_path()) return v.as_path().text;
  return text_arg(v, "filepath");
}

// Picks three known names out of the extra keywords. A missing or none entry leaves the field as
// CellBuilderKeywords initialised it, and other names are ignored here without an error.
CellBuilderKeywords builder_keywords(const core::OrderedMap<Value>& extra) {
  CellBuilderKeywords kw;
  if (const Value* v = extra.find("thickness"); v && !v->is_none()) kw.thickness = to_number(*v, "thickness");
  if (const Value* v = extra.find("base_type"); v && !v->is_none()) kw.base_type = text_arg(*v, "base_type");
  if (const Value* v = extra.find("base_doping"); v && !v->is_none()) kw.base_doping = to_number(*v, "base_doping");
  return kw;
}

std::vector<double> numbers(const Value& v, const std::string& what) { return circuit_detail::to_doubles(v, what); }

// The tuple's order is power, voltage, current. Without return_op_point the result is a bare
// number, so the kind of value returned depends on the flag.
Value pmax_value(const MaxPowerPoint& mp, bool return_op_point) {
  if (!return_op_point) return Value(mp.Pmax);
  return Value(core::make_tuple({Value(mp.Pmax), Value(mp.Vmp), Value(mp.Imp)}));
}

// Returns a pair of maps, the formatted lines first and the raw numbers second.
Value words_value(const IVParameterWords& w) {
  auto words = core::make_dict();
  for (const auto& [k, line] : w.words) words->set(Value(k), Value(line));
  auto nums = core::make_dict();
  for (const auto& [k, x] : w.numbers) nums->set(Value(k), Value(x));
  return Value(core::make_tuple({Value(words), Value(nums)}));
}

// The cast is to a reference, so an object that is not a CircuitGroup raises std::bad_cast instead
// of giving a null pointer.
CircuitGroup& as_group(Object& o) { return dynamic_cast<CircuitGroup&>(o); }

// Reads arguments by position, so the indices must stay in step with module_params. Positions 0 to
// 8 are common to both lists; position 9 exists only in the list built by module_params(false),
// and with_butterfly must be true for that list alone.
QuickModuleOptions module_options(const BoundArgs& a, bool with_butterfly) {
  QuickModuleOptions o;
  o.Isc = optional_number(a[0], "Isc");
  o.Voc = optional_number(a[1], "Voc");
  o.FF = optional_number(a[2], "FF");
  o.Pmax = optional_number(a[3], "Pmax");
  o.wafer_format = text_arg(a[4], "wafer_format");
  o.num_strings = integer(a[5], "num_strings");
  o.num_cells_per_halfstring = integer(a[6], "num_cells_per_halfstring");
  // None means no special conditions. Keys of the map are turned into text, while their values are
  // kept unconverted.
  if (!a[7].is_none()) {
    if (!a[7].is_dict()) throw core::TypeError("special_conditions must be a map, got " + a[7].type_name());
    for (const auto& [k, v] : a[7].as_dict()->entries) o.special_conditions.set(core::str(k), v);
  }
  o.half_cut = a[8].truthy();
  if (with_butterfly) o.butterfly = a[9].truthy();
  o.keywords = builder_keywords(a.extra_keywords);
  return o;
}

// For butterfly modules half_cut defaults to false and no butterfly switch is offered; otherwise
// half_cut defaults to true and the switch is appended as the tenth parameter.
std::vector<Param> module_params(bool butterfly) {
  std::vector<Param> p{opt("Isc", Value()),        opt("Voc", Value()),       opt("FF", Value()),
                       opt("Pmax", Value()),       opt("wafer_format", "M10"), opt("num_strings", 3),
                       opt("num_cells_per_halfstring", 24), opt("special_conditions", Value()),
                       opt("half_cut", !butterfly)};
  if (!butterfly) p.push_back(opt("butterfly", false));
  return p;
}

}  // namespace

const DeviceAnalysisModule& load_device_analysis() {
  static DeviceAnalysisModule module;
  static bool loaded = false;
  // The setup runs once and later calls return the same object. The flag is set at the very end,
  // so if a step throws, the next call starts the setup again.
  if (loaded) return module;
  load_device();

  ArtifactClass& group = CircuitGroup::static_class();
  // For a method the object comes separately, so index 0 is the first listed parameter. In the
  // function table below, the group or table itself takes index 0 and the rest move up by one.
  add_method(group, "get_Voc", {opt("interpolation_method", 0)}, [](Object& o, BoundArgs& a) {
    return Value(get_Voc(as_group(o), integer(a[0], "interpolation_method")));
  });
  add_method(group, "get_Isc", {opt("interpolation_method", 0)}, [](Object& o, BoundArgs& a) {
    return Value(get_Isc(as_group(o), integer(a[0], "interpolation_method")));
  });
  add_method(group, "get_Jsc", {}, [](Object& o, BoundArgs&) { return Value(get_Jsc(as_group(o))); });
  add_method(group, "get_Pmax", {opt("return_op_point", false), opt("refine_IV", true), opt("interpolation_method", 0)},
             [](Object& o, BoundArgs& a) {
               // The indices follow the signature and not the order of the C++ call: 0 is
               // return_op_point, 1 is refine_IV, 2 is interpolation_method.
               return pmax_value(get_Pmax_point(as_group(o), a[1].truthy(), integer(a[2], "interpolation_method")),
                                 a[0].truthy());
             });
  add_method(group, "get_Eff", {}, [](Object& o, BoundArgs&) { return Value(get_Eff(as_group(o))); });
  add_method(group, "get_FF", {opt("interpolation_method", 0)}, [](Object& o, BoundArgs& a) {
    return Value(get_FF(as_group(o), integer(a[0], "interpolation_method")));
  });
  add_method(group, "solver_summary", {opt("display_or_latex", 0)}, [](Object& o, BoundArgs& a) {
    return Value(solver_summary(as_group(o), integer(a[0], "display_or_latex")));
  });
  add_method(group, "save_solver_summary", {req("filepath")}, [](Object& o, BoundArgs& a) {
    save_solver_summary(as_group(o), path_text(a[0]));
    return Value();
  });
  add_method(group, "save_IV_curve", {req("filepath")}, [](Object& o, BoundArgs& a) {
    save_IV_curve(as_group(o), path_text(a[0]));
    return Value();
  });

  const char* ci = std::getenv("CI");
  const char* backend = std::getenv("MPLBACKEND");
  std::string b = backend ? backend : "";
  // The name is compared without regard to case, so "Agg" counts too. The cast to unsigned char is
  // needed because std::tolower is undefined for negative values other than EOF.
  for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A CI variable that is set but empty does not count as headless; any other value does, even
  // "0".
  module.headless = (ci && *ci) || b == "agg";
  module.IN_NOTEBOOK = false;
  loaded = true;
  return module;
}

// The lambda fills the table on the first call, and later calls return a reference to that same
// static table.
const core::OrderedMap<core::FunctionPtr>& device_analysis_functions() {
  static const core::OrderedMap<core::FunctionPtr> table = [] {
    core::OrderedMap<core::FunctionPtr> t;
    auto add = function_adder(t);
    // A group is solved through the solver; anything else is read as a table.
    add("get_Voc", signature({req("argument"), opt("interpolation_method", 0)}), [](BoundArgs& a) {
      // The method is converted before the argument's type is looked at, so a bad
      // interpolation_method fails in the same way for groups and tables.
      const int m = integer(a[1], "interpolation_method");
      if (auto g = a[0].object_as<CircuitGroup>()) return Value(get_Voc(*g, m));
      return Value(get_Voc(IVTable::from_value(a[0]), m));
    });
    add("get_Isc", signature({req("argument"), opt("interpolation_method", 0)}), [](BoundArgs& a) {
      const int m = integer(a[1], "interpolation_method");
      if (auto g = a[0].object_as<CircuitGroup>()) return Value(get_Isc(*g, m));
      return Value(get_Isc(IVTable::from_value(a[0]), m));
    });
    add("get_Jsc", signature({req("circuit_group")}),
        [](BoundArgs& a) { return Value(get_Jsc(*group_arg(a[0], "get_Jsc"))); });
    add("get_Pmax",
        signature({req("argument"), opt("return_op_point", false), opt("refine_IV", true), opt("interpolation_method", 0)}),
        [](BoundArgs& a) {
          const int m = integer(a[3], "interpolation_method");
          // refine_IV matters for groups alone. A table goes to the overload without that
          // parameter, and the flag is ignored.
          if (auto g = a[0].object_as<CircuitGroup>()) return pmax_value(get_Pmax_point(*g, a[2].truthy(), m), a[1].truthy());
          return pmax_value(get_Pmax_point(IVTable::from_value(a[0]), m), a[1].truthy());
        });
    add("get_Eff", signature({req("circuit_group")}),
        [](BoundArgs& a) { return Value(get_Eff(*group_arg(a[0], "get_Eff"))); });
    add("get_FF", signature({req("argument"), opt("interpolation_method", 0)}), [](BoundArgs& a) {
      const int m = integer(a[1], "interpolation_method");
      if (auto g = a[0].object_as<CircuitGroup>()) return Value(get_FF(*g, m));
      return Value(get_FF(IVTable::from_value(a[0]), m));
    });
    add("Rs_extraction_two_light_IVs", signature({req("IV_curves")}), [](BoundArgs& a) {
      const Value& v = a[0];
      // Order matters: the one-sun table comes first, the half-sun table second. Fewer than two
      // items are refused, and items after the second are not read.
      if (!(v.is_list() || v.is_tuple())) throw core::TypeError("IV_curves must be a pair of I-V tables");
      const auto& items = v.is_list() ? v.as_list()->items : v.as_tuple()->items;
      if (items.size() < 2) throw core::ValueError("IV_curves must hold a one-sun and a half-sun I-V table");
      return Value(Rs_extraction_two_light_IVs(IVTable::from_value(items[0]), IVTable::from_value(items[1])));
    });
    add("Rshunt_extraction", signature({req("IV_curve"), opt("base_point", 0)}), [](BoundArgs& a) {
      return Value(Rshunt_extraction(IVTable::from_value(a[0]), to_number(a[1], "base_point")));
    });
    add("estimate_cell_J01_J02",
        signature({req("Jsc"), req("Voc"), opt("Pmax", Value()), opt("FF", 1.0), opt("Rs", 0.0), opt("Rshunt", 1e6),
                   opt("temperature", 25), opt("Sun", 1.0), opt("Si_intrinsic_limit", true)},
                  true),
        [](BoundArgs& a) {
          // The signature admits extra keywords, and builder_keywords draws thickness, base_type
          // and base_doping from them. The result is the pair J01, J02.
          const J01J02 j = estimate_cell_J01_J02(
              to_number(a[0], "Jsc"), to_number(a[1], "Voc"), optional_number(a[2], "Pmax"), to_number(a[3], "FF"),
              to_number(a[4], "Rs"), to_number(a[5], "Rshunt"), to_number(a[6], "temperature"), to_number(a[7], "Sun"),
              a[8].truthy(), builder_keywords(a.extra_keywords));
          return Value(core::make_tuple({Value(j.J01), Value(j.J02)}));
        });
    add("get_IV_parameter_words",
        signature({req("circuit_group"), opt("display_or_latex", 0), opt("cell_or_module", 0), opt("cap_decimals", true),
                   opt("include_bounds", false)}),
        [](BoundArgs& a) {
          return words_value(get_IV_parameter_words(*group_arg(a[0], "get_IV_parameter_words"),
                                                    integer(a[1], "display_or_latex"), integer(a[2], "cell_or_module"),
                                                    a[3].truthy(), a[4].truthy()));
        });
    // One signature and one body serve both quick_solar_cell and Cell_, so a change to a default
    // or an index affects both names.
    const Signature cell_sig = signature({opt("Jsc", 0.042), opt("Voc", 0.735), opt("FF", 0.82), opt("Rs", 0.3333),
                                          opt("Rshunt", 1e6), opt("wafer_format", "M10"), opt("half_cut", true)},
                                         true);
    auto cell_body = [](BoundArgs& a) {
      return Value(quick_solar_cell(to_number(a[0], "Jsc"), to_number(a[1], "Voc"), to_number(a[2], "FF"),
                                    to_number(a[3], "Rs"), to_number(a[4], "Rshunt"), text_arg(a[5], "wafer_format"),
                                    a[6].truthy(), builder_keywords(a.extra_keywords)));
    };
    add("quick_solar_cell", cell_sig, cell_body);
    add("Cell_", cell_sig, cell_body);
    // Passes true because both names that use this body take the ten-parameter list of
    // module_params(false).
    auto module_body = [](BoundArgs& a) { return Value(quick_module(module_options(a, true))); };
    add("quick_module", signature(module_params(false), true), module_body);
    add("Module_", signature(module_params(false), true), module_body);
    // The butterfly list has nine parameters, so module_options is told false and does not reach
    // for a tenth.
    add("quick_butterfly_module", signature(module_params(true), true),
        [](BoundArgs& a) { return Value(quick_butterfly_module(module_options(a, false))); });
    // Each of the first six defaults is a pair, so an option given with another number of values
    // no longer matches the defaults of the rest.
    add("quick_tandem_cell",
        signature({opt("Jscs", core::make_tuple({Value(0.019), Value(0.02)})),
                   opt("Vocs", core::make_tuple({Value(0.71), Value(1.2)})),
                   opt("FFs", core::make_tuple({Value(0.8), Value(0.78)})),
                   opt("Rss", core::make_tuple({Value(0.3333), Value(0.5)})),
                   opt("Rshunts", core::make_tuple({Value(1e6), Value(5e4)})),
                   opt("thicknesses", core::make_tuple({Value(0.016), Value(1e-6)})), opt("wafer_format", "M10"),
                   opt("half_cut", true)}),
        [](BoundArgs& a) {
          QuickTandemOptions o;
          o.Jscs = numbers(a[0], "Jscs");
          o.Vocs = numbers(a[1], "Vocs");
          o.FFs = numbers(a[2], "FFs");
          o.Rss = numbers(a[3], "Rss");
          o.Rshunts = numbers(a[4], "Rshunts");
          o.thicknesses = numbers(a[5], "thicknesses");
          o.wafer_format = text_arg(a[6], "wafer_format");
          o.half_cut = a[7].truthy();
          return Value(quick_tandem_cell(o));
        });
    add("solver_summary", signature({req("circuit_group"), opt("display_or_latex", 0)}), [](BoundArgs& a) {
      return Value(solver_summary(*group_arg(a[0], "solver_summary"), integer(a[1], "display_or_latex")));
    });
    add("save_solver_summary", signature({req("circuit_group"), req("filepath")}), [](BoundArgs& a) {
      save_solver_summary(*group_arg(a[0], "save_solver_summary"), path_text(a[1]));
      return Value();
    });
    add("save_IV_curve", signature({req("argument"), req("filepath")}), [](BoundArgs& a) {
      // The test is for CircuitComponent, wider than the CircuitGroup test used above, so a single
      // element can be saved too. A component without a curve leaves no file, yet the call still
      // returns none.
      if (auto c = a[0].object_as<CircuitComponent>())
        save_IV_curve(*c, path_text(a[1]));
      else
        save_IV_curve(IVTable::from_value(a[0]), path_text(a[1]));
      return Value();
    });
    return t;
  }();
  return table;
}

}  // namespace quarnel
