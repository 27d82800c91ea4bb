// Class tables of the device module: field policies for saving and copying,
// kind numbers, conversion from groups, the fields and methods that the object
// model offers, the free operations and the module's load step.
#include <cmath>

#include "Quarnel/circuit_model_internal.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/device_internal.hpp"
#include "Quarnel/object_model_helpers.hpp"

namespace quarnel {

using core::CallArgs;
using namespace circuit_detail;
using namespace device_detail;
using namespace object_model;

namespace {

// Module name given to each class table below, so the five classes share one module path.
constexpr const char* kModule = "Quarnel.device";

// Converts a list or tuple element by element, keeping the order and any duplicates. An empty
// sequence gives an empty vector, as no minimum length is enforced here. `what` names the argument
// in the error text.
std::vector<ComponentPtr> components(const Value& v, const std::string& what) {
  std::vector<ComponentPtr> out;
  // This test must come first, because the loop below treats whatever is not a list as a tuple.
  if (!(v.is_list() || v.is_tuple())) throw core::TypeError(what + " must be a list of circuit components");
  for (const Value& x : v.is_list() ? v.as_list()->items : v.as_tuple()->items) out.push_back(to_component(x, what));
  return out;
}

// Kinds accepted for plain numeric fields. Bool is included and None is not, so a field that may
// be unset needs its own set of kinds.
const std::vector<Kind> kNumber{Kind::Int, Kind::Float, Kind::Bool};

// ---- constructor signatures, shared by the constructors and from_circuitgroup

const Signature& device_signature() {
  // Built once, on first use. The order is a contract with construct_device, which reads the
  // arguments by position: location is a[3] and extent is a[7]. A parameter inserted in the middle
  // shifts all the later indexes.
  static const Signature s = signature({req("subgroups"), opt("connection", "series"), opt("name", Value()),
                                        opt("location", Value()), opt("rotation", 0), opt("x_mirror", 1),
                                        opt("y_mirror", 1), opt("extent", Value())});
  return s;
}
const Signature& cell_signature() {
  // Not the device order: position 2 holds area here but name in device_signature, so the two
  // constructor functions cannot share indexes. Suns comes last, at a[8].
  static const Signature s = signature({req("subgroups"), opt("connection", "series"), opt("area", 1),
                                        opt("location", Value()), opt("rotation", 0), opt("shape", Value()),
                                        opt("name", Value()), opt("temperature", 25), opt("Suns", 1.0)});
  return s;
}
const Signature& module_signature() {
  // Has neither area nor shape, so location moves up to position 2. It still starts with subgroups
  // and connection, which from_group depends on.
  static const Signature s = signature({req("subgroups"), opt("connection", "series"), opt("location", Value()),
                                        opt("rotation", 0), opt("name", Value()), opt("temperature", 25),
                                        opt("Suns", 1.0)});
  return s;
}
const Signature& mjc_signature() {
  // Starts with subcells and Rs and has no connection parameter. Positional arguments laid out for
  // the other three signatures would put the connection into Rs, which is why this class does not
  // go through from_group.
  static const Signature s = signature({req("subcells"), opt("Rs", 0.1), opt("location", Value()),
                                        opt("rotation", 0), opt("name", Value()), opt("temperature", 25),
                                        opt("Suns", 1.0)});
  return s;
}
const std::vector<Param>& diode_params() {
  // Kept as a bare parameter list because two entries of the function table, ByPassDiode and
  // Dbypass, each build a signature from it and read the six values in this order.
  static const std::vector<Param> p{opt("I0", 1e-15), opt("n", 1),          opt("V_shift", 0),
                                    opt("max_I", Value()), opt("tag", Value()), opt("temperature", 25)};
  return p;
}

// The binder has already filled in the defaults, so all eight positions exist here. Only the first
// is converted; the rest are passed on as Values for Device::create to interpret.
Value construct_device(BoundArgs& a) {
  return Value(Device::create(components(a[0], "subgroups"), a[1], a[2], a[3], a[4], a[5], a[6], a[7]));
}
// Same pattern with nine positions, in the order of cell_signature.
Value construct_cell(BoundArgs& a) {
  return Value(Cell::create(components(a[0], "subgroups"), a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]));
}
Value construct_module(BoundArgs& a) {
  return Value(Module::create(components(a[0], "subgroups"), a[1], a[2], a[3], a[4], a[5], a[6]));
}
// The error text says subcells instead of subgroups, matching the parameter name callers see in
// mjc_signature.
Value construct_mjc(BoundArgs& a) {
  return Value(MultiJunctionCell::create(components(a[0], "subcells"), a[1], a[2], a[3], a[4], a[5], a[6]));
}

// `from_circuitgroup` of a class made by `construct` from the group's children and
// connection plus the given options (the children are taken over, not copied).
Value from_group(const std::string& cls, const Signature& sig, Value (*construct)(BoundArgs&),
                 const Value& group_value, const core::OrderedMap<Value>& options) {
  // The class name goes into the label so that a wrong argument is reported against the method the
  // caller used, for example Cell.from_circuitgroup.
  const GroupPtr group = group_arg(group_value, cls + ".from_circuitgroup");
  CallArgs args;
  // Positional slots 0 and 1 are filled from the group, so `sig` must begin with subgroups and
  // connection. The signatures of Device, Cell and Module do.
  args.positional.emplace_back(group->subgroups_list());
  args.positional.emplace_back(group->connection());
  args.keywords = options;
  // Binding supplies the defaults for options not given: a Cell converted with only area=4 still
  // gets temperature 25 and Suns 1.0.
  BoundArgs bound = core::bind_args(cls, sig, args);
  return construct(bound);
}

// Wraps a conversion as a callable taking one named argument, circuit_group, plus free keywords.
// The keywords are not checked here; they reach `body` through extra_keywords, and from_group
// later matches them against the constructor's signature.
core::FunctionPtr converter(const std::string& cls, std::function<Value(const Value&, const core::OrderedMap<Value>&)> body) {
  return std::make_shared<core::Function>(
      cls + ".from_circuitgroup", signature({req("circuit_group")}, true),
      [body = std::move(body)](BoundArgs& a) { return body(a[0], a.extra_keywords); });
}

}  // namespace

namespace device_detail {
std::shared_ptr<MultiJunctionCell> make_multi_junction_cell(std::vector<ComponentPtr> subcells,
                                                            const Options& options) {
  // Goes through the same signature and constructor function as the MultiJunctionCell entry of
  // device_functions, so both routes have the same defaults, for example Rs = 0.1.
  CallArgs args;
  // The pointers are wrapped in a list Value because construct_mjc unpacks a[0] with components().
  args.positional.push_back(list_of(subcells));
  for (const auto& [k, v] : options) args.keywords.set(k, v);
  BoundArgs bound = core::bind_args("MultiJunctionCell", mjc_signature(), args);
  // construct_mjc returns a generic Value; this recovers the typed pointer to the object it holds.
  return construct_mjc(bound).object_as<MultiJunctionCell>();
}
}  // namespace device_detail

// Builds the class tables; a friend of the device classes for make_blank.
struct DeviceTables {
  template <class T>
  static void blank(ArtifactClass& c) {
    // Uses new rather than std::make_shared, since make_shared would run the constructor inside
    // library code that lacks this struct's friend access.
    c.make_blank = [] { return std::shared_ptr<T>(new T()); };
  }
  static void cell_methods(ArtifactClass& c);
  // `cell` says which class the table `c` belongs to, and so which member pointers get bound. It
  // must agree with that class, because the bound lambdas cast the object to the chosen type.
  static void resistance_methods(ArtifactClass& c, bool cell);
};

// The series-resistance family shared by cells and tandem cells.
void DeviceTables::resistance_methods(ArtifactClass& c, bool cell) {
  // Pairs the two classes' member functions under one name, which keeps both tables in step: a row
  // added here appears in both.
  struct Getter {
    const char* name;
    double (Cell::*on_cell)() const;
    double (MultiJunctionCell::*on_mjc)() const;
  };
  for (Getter g : {Getter{"specific_Rs_cond", &Cell::specific_Rs_cond, &MultiJunctionCell::specific_Rs_cond},
                   Getter{"Rs_cond", &Cell::Rs_cond, &MultiJunctionCell::Rs_cond},
                   Getter{"specific_Rs", &Cell::specific_Rs, &MultiJunctionCell::specific_Rs},
                   Getter{"Rs", &Cell::Rs, &MultiJunctionCell::Rs}}) {
    // Decided once while the table is built; each stored lambda holds a single member pointer and
    // does no further selection at call time.
    if (cell)
      add_method(c, g.name, {}, [f = g.on_cell](Object& o, BoundArgs&) { return Value((as<Cell>(o).*f)()); });
    else
      add_method(c, g.name, {}, [f = g.on_mjc](Object& o, BoundArgs&) { return Value((as<MultiJunctionCell>(o).*f)()); });
  }
  // `param` serves both as the keyword callers may use and as the label in conversion errors: cond
  // for the conductance forms, Rs for the other two.
  struct Setter {
    const char* name;
    const char* param;
    void (Cell::*on_cell)(double);
    void (MultiJunctionCell::*on_mjc)(double);
  };
  for (Setter s : {Setter{"set_specific_Rs_cond", "cond", &Cell::set_specific_Rs_cond, &MultiJunctionCell::set_specific_Rs_cond},
                   Setter{"set_Rs_cond", "cond", &Cell::set_Rs_cond, &MultiJunctionCell::set_Rs_cond},
                   Setter{"set_specific_Rs", "Rs", &Cell::set_specific_Rs, &MultiJunctionCell::set_specific_Rs},
                   Setter{"set_Rs", "Rs", &Cell::set_Rs, &MultiJunctionCell::set_Rs}}) {
    // Copied into a string that the lambda captures by value, because the lambda is stored in the
    // table and outlives `s`.
    const std::string param = s.param;
    if (cell)
      add_method(c, s.name, {req(param)}, [f = s.on_cell, param](Object& o, BoundArgs& a) {
        (as<Cell>(o).*f)(to_number(a[0], param));
        // An empty Value is None, which is what the setters in these tables return.
        return Value();
      });
    else
      add_method(c, s.name, {req(param)}, [f = s.on_mjc, param](Object& o, BoundArgs& a) {
        (as<MultiJunctionCell>(o).*f)(to_number(a[0], param));
        return Value();
      });
  }
}

// Fills Cell's table from lists of member pointers grouped by call shape. Each loop captures the
// pointer by value, so the small row objects may vanish once the loop ends.
void DeviceTables::cell_methods(ArtifactClass& c) {
  // Values without arguments.
  struct Getter {
    const char* name;
    double (Cell::*f)() const;
  };
  // The member function runs at each call, so these report the cell's present state rather than
  // one captured at load time.
  for (Getter g : {Getter{"JL", &Cell::JL}, Getter{"IL", &Cell::IL}, Getter{"J01", &Cell::J01},
                   Getter{"J02", &Cell::J02}, Getter{"PC_J01", &Cell::PC_J01}, Getter{"I01", &Cell::I01},
                   Getter{"I02", &Cell::I02}, Getter{"PC_I01", &Cell::PC_I01},
                   Getter{"specific_shunt_cond", &Cell::specific_shunt_cond}, Getter{"shunt_cond", &Cell::shunt_cond},
                   Getter{"specific_shunt_res", &Cell::specific_shunt_res}, Getter{"shunt_res", &Cell::shunt_res}})
    add_method(c, g.name, {}, [f = g.f](Object& o, BoundArgs&) { return Value((as<Cell>(o).*f)()); });
  // Values of an ideality factor.
  struct ByN {
    const char* name;
    double (Cell::*f)(double) const;
  };
  // n is a required argument here; fixed-n names such as J01 and I02 are separate entries in the
  // list above.
  for (ByN g : {ByN{"J0", &Cell::J0}, ByN{"PC_J0", &Cell::PC_J0}, ByN{"I0", &Cell::I0}, ByN{"PC_I0", &Cell::PC_I0}})
    add_method(c, g.name, {req("n")},
               [f = g.f](Object& o, BoundArgs& a) { return Value((as<Cell>(o).*f)(to_number(a[0], "n"))); });
  // Saturation-current setters with an ideality factor, and their n = 1, 2 forms.
  struct SetByN {
    const char* name;
    const char* param;
    // The last parameter stays a Value, so a given temperature reaches Cell unconverted, while the
    // two numbers before it pass through to_number.
    void (Cell::*f)(double, double, const Value&);
  };
  // The set_PC_J0 and set_PC_I0 rows keep the keywords J0 and I0, so the method name alone tells
  // the variants apart.
  for (SetByN s : {SetByN{"set_J0", "J0", &Cell::set_J0}, SetByN{"set_I0", "I0", &Cell::set_I0},
                   SetByN{"set_PC_J0", "J0", &Cell::set_PC_J0}, SetByN{"set_PC_I0", "I0", &Cell::set_PC_I0}}) {
    const std::string param = s.param;
    add_method(c, s.name, {req(param), req("n"), opt("temperature", 25)}, [f = s.f, param](Object& o, BoundArgs& a) {
      (as<Cell>(o).*f)(to_number(a[0], param), to_number(a[1], "n"), a[2]);
      return Value();
    });
  }
  struct SetFixedN {
    const char* name;
    const char* param;
    void (Cell::*f)(double, double, const Value&);
    // Fixed when the row is registered; callers cannot pass it.
    double n;
  };
  // set_J02(2e-9) thus becomes set_J0(2e-9, 2, 25): the value comes from the caller, n from the
  // row and 25 from the default temperature. The PC forms have only an n = 1 row.
  for (SetFixedN s : {SetFixedN{"set_J01", "J0", &Cell::set_J0, 1}, SetFixedN{"set_J02", "J0", &Cell::set_J0, 2},
                      SetFixedN{"set_I01", "I0", &Cell::set_I0, 1}, SetFixedN{"set_I02", "I0", &Cell::set_I0, 2},
                      SetFixedN{"set_PC_J01", "J0", &Cell::set_PC_J0, 1},
                      SetFixedN{"set_PC_I01", "I0", &Cell::set_PC_I0, 1}}) {
    const std::string param = s.param;
    // With n gone from the argument list, temperature moves from a[2] to a[1].
    add_method(c, s.name, {req(param), opt("temperature", 25)}, [f = s.f, n = s.n, param](Object& o, BoundArgs& a) {
      (as<Cell>(o).*f)(to_number(a[0], param), n, a[1]);
      return Value();
    });
  }
  // One-number setters.
  struct Setter {
    const char* name;
    const char* param;
    void (Cell::*f)(double);
  };
  // The rows share one shape, a single double and no temperature, even though they set unrelated
  // quantities. Another setter of that shape needs just a new row.
  for (Setter s : {Setter{"set_specific_shunt_cond", "cond", &Cell::set_specific_shunt_cond},
                   Setter{"set_shunt_cond", "cond", &Cell::set_shunt_cond},
                   Setter{"set_specific_shunt_res", "R", &Cell::set_specific_shunt_res},
                   Setter{"set_shunt_res", "R", &Cell::set_shunt_res},
                   Setter{"set_rev_breakdown_V", "V", &Cell::set_rev_breakdown_V}}) {
    const std::string param = s.param;
    add_method(c, s.name, {req(param)}, [f = s.f, param](Object& o, BoundArgs& a) {
      (as<Cell>(o).*f)(to_number(a[0], param));
      return Value();
    });
  }
  // Written out singly because it takes Suns as well as temperature, which no row type above
  // covers. Only JL is converted here.
  add_method(c, "set_JL", {req("JL"), opt("Suns", 1.0), opt("temperature", 25)}, [](Object& o, BoundArgs& a) {
    as<Cell>(o).set_JL(to_number(a[0], "JL"), a[1], a[2]);
    return Value();
  });
  add_method(c, "set_IL", {req("IL"), opt("Suns", 1.0), opt("temperature", 25)}, [](Object& o, BoundArgs& a) {
    as<Cell>(o).set_IL(to_number(a[0], "IL"), a[1], a[2]);
    return Value();
  });
  // Device registers the same name; this entry casts to Cell and calls through that type.
  add_method(c, "set_Suns", {req("Suns")}, [](Object& o, BoundArgs& a) {
    as<Cell>(o).set_Suns(a[0]);
    return Value();
  });
  add_method(c, "set_temperature", {req("temperature")}, [](Object& o, BoundArgs& a) {
    as<Cell>(o).set_temperature(a[0]);
    return Value();
  });
  // wafer_format is passed on unchanged. half_cut is read by truthiness, so values other than a
  // bool are accepted.
  add_method(c, "set_shape", {opt("wafer_format", "M10"), opt("half_cut", true)}, [](Object& o, BoundArgs& a) {
    as<Cell>(o).set_shape(a[0], a[1].truthy());
    return Value();
  });
  // Adds the four getters and four setters shared with MultiJunctionCell, bound to their Cell
  // versions.
  resistance_methods(c, true);
  // This field and the two after it carry the names that Cell::static_class excludes from saving,
  // so renaming one means changing both places.
  add_field(c, "photon_coupling_diodes", [](const Object& o) { return list_of(as<Cell>(o).photon_coupling_diodes()); });
  add_field(c, "series_resistor", [](const Object& o) {
    // The accessor may return a null pointer; callers then see None. diode_branch below follows
    // the same rule.
    auto r = as<Cell>(o).series_resistor();
    return r ? Value(r) : Value();
  });
  add_field(c, "diode_branch", [](const Object& o) {
    auto b = as<Cell>(o).diode_branch();
    return b ? Value(b) : Value();
  });
}

// ------------------------------------------------------------------ static_class of each class

ArtifactClass& Device::static_class() {
  // Built on the first call and shared afterwards; the language makes this initialisation run once
  // even when several threads arrive together. Asking for the base table inside it forces
  // CircuitGroup's to exist first.
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(CircuitGroup::static_class(), kModule, "Device");
    // No kind number of its own, unlike Cell.
    declare_type_number(c, std::nullopt);
    DeviceTables::blank<Device>(c);
    // Set here and not repeated in the Cell, Module and MultiJunctionCell tables, which are all
    // derived from this one.
    c.class_attributes.set("_is_atomic", Value(true));
    // A class attribute, so the conversion needs no existing device object. The Cell, Module and
    // MultiJunctionCell tables each set their own version, so that converting yields the class it
    // is called on.
    c.class_attributes.set("from_circuitgroup", converter("Device", [](const Value& g, const core::OrderedMap<Value>& kw) {
                             return from_group("Device", device_signature(), &construct_device, g, kw);
                           }));
    add_method(c, "set_Suns", {req("Suns")}, [](Object& o, BoundArgs& a) {
      as<Device>(o).set_Suns(a[0]);
      return Value();
    });
    return c;
  }();
  return cls;
}

ArtifactClass& Cell::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(Device::static_class(), kModule, "Cell");
    // The one class in this file with an explicit kind number; the other four pass nullopt.
    declare_type_number(c, 6);
    DeviceTables::blank<Cell>(c);
    // The names must match the add_field entries in cell_methods; a misspelt one would not take
    // its field out of saving.
    for (const char* f : {"series_resistor", "diode_branch", "photon_coupling_diodes"})
      c.policy.dont_serialize.push_back(f);
    c.policy.field_kinds.set("area", kNumber);
    // None is allowed because shape defaults to None in cell_signature. area defaults to 1 there,
    // so its entry accepts numbers only.
    c.policy.field_kinds.set("shape", {Kind::Array, Kind::List, Kind::Tuple, Kind::None});
    c.policy.field_kinds.set("temperature", kNumber);
    c.policy.field_kinds.set("Suns", kNumber);
    c.class_attributes.set("from_circuitgroup", converter("Cell", [](const Value& g, const core::OrderedMap<Value>& kw) {
                             return from_group("Cell", cell_signature(), &construct_cell, g, kw);
                           }));
    DeviceTables::cell_methods(c);
    return c;
  }();
  return cls;
}

ArtifactClass& Module::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(Device::static_class(), kModule, "Module");
    declare_type_number(c, std::nullopt);
    DeviceTables::blank<Module>(c);
    for (const char* f : {"interconnect_resistors", "interconnect_conds", "cells"}) c.policy.dont_serialize.push_back(f);
    // There is no entry for area or shape, in line with module_signature, which takes neither.
    c.policy.field_kinds.set("temperature", kNumber);
    c.policy.field_kinds.set("Suns", kNumber);
    c.class_attributes.set("from_circuitgroup", converter("Module", [](const Value& g, const core::OrderedMap<Value>& kw) {
                             return from_group("Module", module_signature(), &construct_module, g, kw);
                           }));
    add_method(c, "set_Suns", {req("Suns")}, [](Object& o, BoundArgs& a) {
      as<Module>(o).set_Suns(a[0]);
      return Value();
    });
    add_method(c, "set_temperature", {req("temperature")}, [](Object& o, BoundArgs& a) {
      as<Module>(o).set_temperature(a[0]);
      return Value();
    });
    // Called without arguments, it passes None and leaves the choice of values to the Module
    // method.
    add_method(c, "set_interconnect_resistors", {opt("conds", Value())}, [](Object& o, BoundArgs& a) {
      as<Module>(o).set_interconnect_resistors(a[0]);
      return Value();
    });
    add_field(c, "cells", [](const Object& o) { return list_of(as<Module>(o).cells()); });
    add_field(c, "interconnect_resistors", [](const Object& o) { return list_of(as<Module>(o).interconnect_resistors()); });
    // The accessor yields plain doubles, hence doubles_list rather than the list_of used for
    // components.
    add_field(c, "interconnect_conds", [](const Object& o) { return Value(doubles_list(as<Module>(o).interconnect_conds())); });
    return c;
  }();
  return cls;
}

// The one table here rooted in an element class, ReverseDiode, instead of Device, so nothing set
// on Device's table reaches it.
ArtifactClass& ByPassDiode::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(ReverseDiode::static_class(), kModule, "ByPassDiode");
    declare_type_number(c, std::nullopt);
    DeviceTables::blank<ByPassDiode>(c);
    // No limit of its own: the enclosing group hands it the largest of its siblings'.
    c.class_attributes.set("max_I", Value());
    return c;
  }();
  return cls;
}

ArtifactClass& MultiJunctionCell::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c = ArtifactClass::derived(Device::static_class(), kModule, "MultiJunctionCell");
    declare_type_number(c, std::nullopt);
    DeviceTables::blank<MultiJunctionCell>(c);
    for (const char* f : {"series_resistor", "cells"}) c.policy.dont_serialize.push_back(f);
    c.policy.field_kinds.set("temperature", kNumber);
    // Sequences are accepted besides a single number, whereas Cell and Module take numbers only.
    c.policy.field_kinds.set("Suns", {Kind::Int, Kind::Float, Kind::Bool, Kind::List, Kind::Tuple, Kind::Array});
    // area is not a constructor parameter in mjc_signature, and None is a legal value for it. Bool
    // is absent, unlike in kNumber.
    c.policy.field_kinds.set("area", {Kind::Int, Kind::Float, Kind::None});
    c.class_attributes.set("from_circuitgroup",
                           converter("MultiJunctionCell", [](const Value& g, const core::OrderedMap<Value>& kw) {
                             // A separate conversion, since from_group would bind the group's
                             // connection to Rs. The shared pointer keeps the group alive while it
                             // is used by reference below.
                             const GroupPtr group = group_arg(g, "MultiJunctionCell.from_circuitgroup");
                             Options o;
                             // Copies the keywords into the Options type that the C++ function
                             // takes, so C++ callers and object-model callers reach the same code.
                             for (const auto& [k, v] : kw) o.set(k, v);
                             return Value(MultiJunctionCell::from_circuitgroup(*group, o));
                           }));
    add_method(c, "set_Suns", {req("Suns")}, [](Object& o, BoundArgs& a) {
      as<MultiJunctionCell>(o).set_Suns(a[0]);
      return Value();
    });
    // JL stays a Value here, while Cell converts it to a number at this point; its interpretation
    // is left to MultiJunctionCell.
    add_method(c, "set_JL", {req("JL"), opt("Suns", 1.0), opt("temperature", 25)}, [](Object& o, BoundArgs& a) {
      as<MultiJunctionCell>(o).set_JL(a[0], a[1], a[2]);
      return Value();
    });
    add_method(c, "set_IL", {req("IL"), opt("Suns", 1.0), opt("temperature", 25)}, [](Object& o, BoundArgs& a) {
      as<MultiJunctionCell>(o).set_IL(a[0], a[1], a[2]);
      return Value();
    });
    add_method(c, "set_temperature", {req("temperature")}, [](Object& o, BoundArgs& a) {
      as<MultiJunctionCell>(o).set_temperature(a[0]);
      return Value();
    });
    // false selects the MultiJunctionCell member pointers; with true, the stored lambdas would
    // cast these objects to Cell.
    DeviceTables::resistance_methods(c, false);
    add_field(c, "cells", [](const Object& o) { return list_of(as<MultiJunctionCell>(o).cells()); });
    add_field(c, "series_resistor", [](const Object& o) {
      auto r = as<MultiJunctionCell>(o).series_resistor();
      return r ? Value(r) : Value();
    });
    return c;
  }();
  return cls;
}

// ------------------------------------------------------------------ module load

void load_device() {
  // Later calls return at once. The flag is set on the last line, so a load that throws part-way
  // is started again by the next call.
  static bool loaded = false;
  if (loaded) return;
  // Comes first because the device classes build on the circuit model's classes.
  circuit_model_module();
  // Bases go before derived classes: Device is registered ahead of Cell, Module and
  // MultiJunctionCell.
  register_artifact_class(Device::static_class());
  register_artifact_class(Cell::static_class());
  register_artifact_class(Module::static_class());
  register_artifact_class(ByPassDiode::static_class());
  register_artifact_class(MultiJunctionCell::static_class());
  // Operations every group gains with the device module.
  ArtifactClass& group = CircuitGroup::static_class();
  // The parameter is spelled suns here and in the free function, but Suns in the device classes'
  // own methods, so keyword calls must follow the table they go to.
  add_method(group, "set_Suns", {req("suns")}, [](Object& o, BoundArgs& a) {
    set_Suns(as<CircuitGroup>(o), a[0]);
    return Value();
  });
  // The default of 0.2 is repeated in the get_cell_col_row entry of device_functions; change both
  // together.
  add_method(group, "get_cell_col_row", {opt("fuzz_distance", 0.2)}, [](Object& o, BoundArgs& a) {
    return get_cell_col_row(as<CircuitGroup>(o), to_number(a[0], "fuzz_distance")).to_value();
  });
  loaded = true;
}

// ------------------------------------------------------------------ free operations

const core::OrderedMap<core::FunctionPtr>& device_functions() {
  // The class names are entries too, so constructing an object is an ordinary function call
  // through this table.
  static const core::OrderedMap<core::FunctionPtr> table = [] {
    core::OrderedMap<core::FunctionPtr> t;
    auto add = function_adder(t);
    // Shares its signature and constructor function with Device.from_circuitgroup, so the two ways
    // of making a Device cannot differ in defaults. The same holds for Cell and Module.
    add("Device", device_signature(), &construct_device);
    add("Cell", cell_signature(), &construct_cell);
    add("Module", module_signature(), &construct_module);
    add("MultiJunctionCell", mjc_signature(), &construct_mjc);
    add("ByPassDiode", signature(diode_params()),
        [](BoundArgs& a) { return Value(ByPassDiode::create(a[0], a[1], a[2], a[3], a[4], a[5])); });
    add("Dbypass", signature(diode_params()), [](BoundArgs& a) { return Value(Dbypass(a[0], a[1], a[2], a[3], a[4], a[5])); });
    add("wafer_shape",
        signature({opt("L", 1), opt("W", 1), opt("ingot_center", Value()), opt("ingot_diameter", Value()),
                   opt("format", Value()), opt("half_cut", true)}),
        [](BoundArgs& a) {
          // An empty optional means the caller gave None; wafer_shape then decides what applies.
          // diameter and format work the same way.
          std::optional<std::array<double, 2>> center;
          if (!a[2].is_none()) {
            auto xy = to_doubles(a[2], "ingot_center");
            // The length is checked before xy[0] and xy[1] are read: [0, 0, 0] raises ValueError
            // instead of silently losing its third number.
            if (xy.size() != 2) throw core::ValueError("ingot_center must hold two numbers");
            center = std::array<double, 2>{xy[0], xy[1]};
          }
          std::optional<double> diameter;
          if (!a[3].is_none()) diameter = to_number(a[3], "ingot_diameter");
          std::optional<std::string> format;
          if (!a[4].is_none()) format = text_arg(a[4], "format");
          return wafer_shape(to_number(a[0], "L"), to_number(a[1], "W"), center, diameter, format, a[5].truthy())
              .to_value();
        });
    add("make_solar_cell",
        signature({opt("Jsc", 0.042), opt("J01", 1e-14), opt("J02", 2e-9), opt("Rshunt", 1e6), opt("Rs", 0.0),
                   opt("area", 1.0), opt("shape", Value()), opt("breakdown_V", -10), opt("J0_rev", 1e-13),
                   opt("J01_photon_coupling", 0.0), opt("Si_intrinsic_limit", true)},
                  true),
        [](BoundArgs& a) {
          // Positions follow the signature above. The numbers are converted one by one, so an
          // error names the offending argument; shape alone is stored as a Value.
          SolarCellOptions o;
          o.Jsc = to_number(a[0], "Jsc");
          o.J01 = to_number(a[1], "J01");
          o.J02 = to_number(a[2], "J02");
          o.Rshunt = to_number(a[3], "Rshunt");
          o.Rs = to_number(a[4], "Rs");
          o.area = to_number(a[5], "area");
          o.shape = a[6];
          o.breakdown_V = to_number(a[7], "breakdown_V");
          o.J0_rev = to_number(a[8], "J0_rev");
          o.J01_photon_coupling = to_number(a[9], "J01_photon_coupling");
          o.Si_intrinsic_limit = a[10].truthy();
          // Of the further options only the intrinsic diode's base parameters are used.
          if (const Value* v = a.extra_keywords.find("thickness"); v && !v->is_none())
            o.thickness = to_number(*v, "thickness");
          // None counts as not given, so the default in SolarCellOptions stays in force.
          if (const Value* v = a.extra_keywords.find("base_type"); v && !v->is_none())
            o.base_type = text_arg(*v, "base_type");
          if (const Value* v = a.extra_keywords.find("base_doping"); v && !v->is_none())
            o.base_doping = to_number(*v, "base_doping");
          return Value(make_solar_cell(o));
        });
    // Common to both module functions; keeping these five positions equal lets both read their
    // arguments with the same indexes.
    const std::vector<Param> module_params{req("cells"), opt("num_strings", 3), opt("num_cells_per_halfstring", 24),
                                           opt("halfstring_resistor", 0.02), opt("I0_rev", 1e-12)};
    // A copy is extended, leaving module_params as it is for make_butterfly_module, whose
    // signature has no such flag. Being appended last, butterfly is a[5].
    std::vector<Param> with_butterfly = module_params;
    with_butterfly.push_back(opt("butterfly", false));
    add("make_module", signature(with_butterfly), [](BoundArgs& a) {
      return Value(make_module(components(a[0], "cells"), integer_arg(a[1], "num_strings"),
                               integer_arg(a[2], "num_cells_per_halfstring"),
                               to_number(a[3], "halfstring_resistor"), to_number(a[4], "I0_rev"), a[5].truthy()));
    });
    add("make_butterfly_module", signature(module_params), [](BoundArgs& a) {
      return Value(make_butterfly_module(components(a[0], "cells"), integer_arg(a[1], "num_strings"),
                                         integer_arg(a[2], "num_cells_per_halfstring"),
                                         to_number(a[3], "halfstring_resistor"), to_number(a[4], "I0_rev")));
    });
    // Function form of the method added to CircuitGroup in load_device. group_arg obtains the
    // group first and reports a wrong argument under this function's name.
    add("get_cell_col_row", signature({req("circuit_group"), opt("fuzz_distance", 0.2)}), [](BoundArgs& a) {
      const GroupPtr g = group_arg(a[0], "get_cell_col_row");
      return get_cell_col_row(*g, to_number(a[1], "fuzz_distance")).to_value();
    });
    // Works on the group through a pointer and returns None, not the group.
    add("set_Suns", signature({req("circuit_group"), req("suns")}), [](BoundArgs& a) {
      const GroupPtr g = group_arg(a[0], "set_Suns");
      set_Suns(*g, a[1]);
      return Value();
    });
    return t;
  }();
  // The table lives until the program ends, so callers may keep the reference.
  return table;
}

}  // namespace quarnel
