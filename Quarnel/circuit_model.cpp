// Class tables of the circuit model: field policies for saving and copying,
// kind numbers, and the fields and methods that the object model offers.
#include <cmath>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/circuit_model_internal.hpp"
#include "Quarnel/object_model_helpers.hpp"

namespace quarnel {

using namespace circuit_detail;
using namespace object_model;

namespace {

// Gives None when the curve is absent, so scripts can tell "not built yet" from an empty array.
// The flag picks one axis: true returns V, false returns I. Each read wraps the data in a new
// NDArray.
Value curve_value(const std::optional<IVCurve>& c, bool voltages) {
  if (!c) return Value();
  return std::make_shared<core::NDArray>(voltages ? c->V.to_vector() : c->I.to_vector());
}

// Counterpart of to_bool_pair: index 0 stays first, so a value read from a field can be assigned
// straight back.
Value bool_pair(const std::array<bool, 2>& p) { return core::make_list({Value(p[0]), Value(p[1])}); }

// Accepts a list or a tuple and judges the two entries by truthiness, not by type, so [0, 1]
// becomes {false, true}. A non-sequence raises TypeError and a wrong length raises ValueError, and
// what names the field in both messages.
std::array<bool, 2> to_bool_pair(const Value& v, const char* what) {
  if (!(v.is_list() || v.is_tuple())) throw core::TypeError(std::string(what) + " must be a pair");
  const auto& xs = v.is_list() ? v.as_list()->items : v.as_tuple()->items;
  if (xs.size() != 2) throw core::ValueError(std::string(what) + " must hold two values");
  return {xs[0].truthy(), xs[1].truthy()};
}

// Two levels of absence are kept apart: no operating point gives None, while a point with one
// unknown side gives a list with None in that place, such as [0.5, None].
Value op_value(const std::optional<OperatingPoint>& op) {
  if (!op) return Value();
  return core::make_list({number_or_none(op->V), number_or_none(op->I)});
}

std::optional<OperatingPoint> to_op(const Value& v) {
  if (v.is_none()) return std::nullopt;
  if (!(v.is_list() || v.is_tuple())) throw core::TypeError("operating_point must be a pair [V, I]");
  const auto& xs = v.is_list() ? v.as_list()->items : v.as_tuple()->items;
  if (xs.size() != 2) throw core::ValueError("operating_point must hold two values");
  return OperatingPoint{optional_number(xs[0], "V"), optional_number(xs[1], "I")};
}

// Unlike op_value, both numbers are present or the whole pair is None; there is no half-filled
// form.
Value pair_value(const std::optional<std::pair<double, double>>& p) {
  if (!p) return Value();
  return core::make_list({Value(p->first), Value(p->second)});
}

// Lets callers pass one component where a sequence is expected: a bare component becomes a vector
// of one. An empty list gives an empty vector without an error here, so the receiving function has
// to cope with it. The text in what goes to to_component to describe the item being converted.
std::vector<ComponentPtr> to_components(const Value& v, const std::string& what) {
  std::vector<ComponentPtr> out;
  if (v.is_list() || v.is_tuple()) {
    for (const Value& x : v.is_list() ? v.as_list()->items : v.as_tuple()->items)
      out.push_back(to_component(x, what));
  } else {
    out.push_back(to_component(v, what));
  }
  return out;
}

// Turns a class name from a script into a class table. The circuit_model module is searched first,
// so a name registered in both modules resolves to the circuit_model class. A name found in
// neither raises TypeError instead of returning null, which lets callers use the reference
// directly.
const core::ClassInfo& class_by_name(const Value& v) {
  if (!v.is_str()) throw core::TypeError("a class name (text) is expected, got " + v.type_name());
  for (const char* module : {"Quarnel.circuit_model", "Quarnel.device"})
    if (const ArtifactClass* c = find_artifact_class(module, v.as_str())) return *c;
  throw core::TypeError(v.as_str() + " is not a CircuitComponent class");
}

// None means the argument was not given and is passed on as nullopt. Other values go through
// to_number and the cast drops the fraction toward zero, so 2.9 becomes 2.
std::optional<std::int64_t> opt_int(const Value& v, const char* what) {
  if (v.is_none()) return std::nullopt;
  return static_cast<std::int64_t>(to_number(v, what));
}

// Collects the keyword arguments that matched no declared parameter. Names are not checked here;
// they are passed on as they came.
Options to_options(const core::OrderedMap<Value>& kw) {
  Options o;
  for (const auto& [k, v] : kw) o.set(k, v);
  return o;
}

// Bool is listed beside Int and Float, so a true/false value also passes as a number. The second
// list adds None, for fields such as max_I and VT where "no value" is a legal state.
const std::vector<Kind> kNumber{Kind::Int, Kind::Float, Kind::Bool};
const std::vector<Kind> kNumberOrNone{Kind::Int, Kind::Float, Kind::Bool, Kind::None};

// A base class copied into a subclass table with its own kind number.
ArtifactClass derive(const ArtifactClass& base, const char* qualname, std::optional<int> type_number,
                     std::vector<std::string> critical = {}) {
  // The copy comes first so that the changes below affect only the new table. An empty critical
  // list means "keep the base's": ForwardDiode passes none and so keeps the six names that Diode
  // declares, while a non-empty list replaces the inherited one entirely.
  ArtifactClass c = ArtifactClass::derived(base, "Quarnel.circuit_model", qualname);
  if (!critical.empty()) c.policy.critical_fields = std::move(critical);
  declare_type_number(c, type_number);
  return c;
}

}  // namespace

// Builds the class tables; a friend of the component classes for make_blank.
struct ClassTables {
  static ArtifactClass component();
  static void element_methods(ArtifactClass& c);
  static void diode_methods(ArtifactClass& c);
  // Has to be called for each subclass after derive, because the copied table still carries the
  // base's maker and would otherwise create objects of the base class.
  template <class T>
  static void blank(ArtifactClass& c) {
    // Plain new is used instead of make_shared because the friendship covers this struct, not the
    // library code that would call the constructor inside make_shared.
    c.make_blank = [] { return std::shared_ptr<T>(new T()); };
  }
};

// Builds the root table by hand, without derive, since its parent is Artifact. What is registered
// here reaches every element and group table, because they are copied from it directly or through
// an intermediate class.
ArtifactClass ClassTables::component() {
  ArtifactClass c;
  c.module_path = "Quarnel.circuit_model";
  c.qualname = "CircuitComponent";
  c.base = &Artifact::static_class();
  c.keyword_attributes = true;
  // The Artifact policy is copied before the lines below adjust it; assigning it later would wipe
  // them out. The two name lists are then replaced as a whole, while each field_kinds entry is set
  // individually on top of the inherited ones.
  c.policy = Artifact::static_class().policy;
  c.policy.parent_pointer_name = "parent";
  // These names hold solver state: curves, how their ends extend, the refinement flag and the
  // operating points. A new field of that sort belongs in this list as well as in the add_field
  // calls below.
  c.policy.ephemeral_fields = {"IV_V", "IV_I", "IV_V_lower", "IV_I_lower", "IV_V_upper", "IV_I_upper",
                               "extrapolation_allowed", "extrapolation_dI_dV", "has_I_domain_limit",
                               "job_heap", "refined_IV", "operating_point", "bottom_up_operating_point"};
  // Both are computed by getters below that have no setter, so a stored number could not be
  // assigned back to the object.
  c.policy.dont_serialize = {"circuit_depth", "num_circuit_elements"};
  c.policy.field_kinds.set("aux", {Kind::Dict});
  c.policy.field_kinds.set("circuit_diagram_extent", {Kind::List, Kind::Tuple, Kind::Array});
  c.policy.field_kinds.set("max_I", kNumberOrNone);
  c.policy.field_kinds.set("max_num_points", kNumberOrNone);
  // Class-level None stands for "no limit set", which is why the kinds of these two fields admit
  // None.
  c.class_attributes.set("max_I", Value());
  c.class_attributes.set("max_num_points", Value());
  declare_type_number(c, std::nullopt);
  // Written out here for the root class; derived tables replace it through blank.
  c.make_blank = [] { return std::shared_ptr<CircuitComponent>(new CircuitComponent()); };

  // Solver fields as values.
  struct CurveField {
    const char* v;
    const char* i;
    CurveKind kind;
  };
  // Each of the four curve kinds yields two fields, one per axis, so the loop registers eight
  // fields that share the same getter and setter logic.
  for (CurveField f : {CurveField{"IV_V", "IV_I", CurveKind::IV}, CurveField{"IV_V_lower", "IV_I_lower", CurveKind::lower},
                       CurveField{"IV_V_upper", "IV_I_upper", CurveKind::upper},
                       CurveField{"IV_V_temp", "IV_I_temp", CurveKind::temp}}) {
    // Copied out of the loop variable because the accessors capture it by value and live as long
    // as the class table, long after the loop ends.
    const CurveKind kind = f.kind;
    // One setter serves both axes, and None is the one value it accepts. Clearing through either
    // name drops the whole curve: assigning None to IV_V also makes IV_I read as None. This stops
    // a script from replacing one axis alone and leaving voltages and currents with different
    // lengths.
    auto clear = [kind](Object& o, const Value& v) {
      if (!v.is_none()) throw core::AttributeError("curves are set as a whole through IV_table");
      as<CircuitComponent>(o).set_curve(kind, std::nullopt);
    };
    add_field(c, f.v, [kind](const Object& o) { return curve_value(as<CircuitComponent>(o).curve(kind), true); }, clear);
    add_field(c, f.i, [kind](const Object& o) { return curve_value(as<CircuitComponent>(o).curve(kind), false); }, clear);
  }
  // The route by which a script can set curve data. The raw value goes to set_IV_table, which
  // decides what it accepts; reading gives None when the component has no table.
  add_field(
      c, "IV_table",
      [](const Object& o) {
        auto t = as<CircuitComponent>(o).IV_table();
        return t ? Value(std::make_shared<core::NDArray>(std::move(*t))) : Value();
      },
      [](Object& o, const Value& v) { as<CircuitComponent>(o).set_IV_table(v); });
  add_field(
      c, "extrapolation_allowed", [](const Object& o) { return bool_pair(as<CircuitComponent>(o).curve_ends().extrapolation_allowed); },
      [](Object& o, const Value& v) {
        auto& cc = as<CircuitComponent>(o);
        // The three pairs in CurveEnds are written back together, so this setter copies the
        // current ones, changes one pair and stores the result; starting from a fresh CurveEnds
        // would reset the other two. A bad value throws in to_bool_pair before set_curve_ends,
        // leaving the component unchanged.
        CurveEnds e = cc.curve_ends();
        e.extrapolation_allowed = to_bool_pair(v, "extrapolation_allowed");
        cc.set_curve_ends(e);
      });
  add_field(
      c, "has_I_domain_limit", [](const Object& o) { return bool_pair(as<CircuitComponent>(o).curve_ends().has_I_domain_limit); },
      [](Object& o, const Value& v) {
        auto& cc = as<CircuitComponent>(o);
        // Same read, change and write-back as for extrapolation_allowed, so the other end settings
        // survive.
        CurveEnds e = cc.curve_ends();
        e.has_I_domain_limit = to_bool_pair(v, "has_I_domain_limit");
        cc.set_curve_ends(e);
      });
  add_field(
      c, "extrapolation_dI_dV",
      [](const Object& o) {
        auto e = as<CircuitComponent>(o).curve_ends().extrapolation_dI_dV;
        return Value(core::make_list({Value(e[0]), Value(e[1])}));
      },
      [](Object& o, const Value& v) {
        auto& cc = as<CircuitComponent>(o);
        // Conversion and the length check both come before the component is touched, so a rejected
        // value has no effect. Index 0 and 1 keep their order, matching the getter.
        std::vector<double> xs = to_doubles(v, "extrapolation_dI_dV");
        if (xs.size() != 2) throw core::ValueError("extrapolation_dI_dV must hold two numbers");
        CurveEnds e = cc.curve_ends();
        e.extrapolation_dI_dV = {xs[0], xs[1]};
        cc.set_curve_ends(e);
      });
  add_field(
      c, "refined_IV", [](const Object& o) { return Value(as<CircuitComponent>(o).refined_IV()); },
      [](Object& o, const Value& v) { as<CircuitComponent>(o).set_refined_IV(v.truthy()); });
  // Assigning this field goes to set_solver_operating_point, not to the set_operating_point method
  // that elements and groups register for scripts. None removes the stored point.
  add_field(
      c, "operating_point", [](const Object& o) { return op_value(as<CircuitComponent>(o).operating_point()); },
      [](Object& o, const Value& v) { as<CircuitComponent>(o).set_solver_operating_point(to_op(v)); });
  // Getter only: scripts can read this pair but not assign it.
  add_field(c, "bottom_up_operating_point",
            [](const Object& o) { return pair_value(as<CircuitComponent>(o).bottom_up_operating_point()); });
  add_field(c, "num_circuit_elements",
            [](const Object& o) { return Value(as<CircuitComponent>(o).num_circuit_elements()); });
  add_field(c, "circuit_depth", [](const Object& o) { return Value(as<CircuitComponent>(o).circuit_depth()); });

  add_method(c, "null_IV", {}, [](Object& o, BoundArgs&) { as<CircuitComponent>(o).null_IV(); return Value(); });
  add_method(c, "null_all_IV", {}, [](Object& o, BoundArgs&) { as<CircuitComponent>(o).null_all_IV(); return Value(); });
  add_method(c, "build_IV", {}, [](Object& o, BoundArgs&) { as<CircuitComponent>(o).build_IV(); return Value(); });
  add_method(c, "refine_IV", {}, [](Object& o, BoundArgs&) { as<CircuitComponent>(o).refine_IV(); return Value(); });
  add_method(c, "calc_uncertainty", {},
             [](Object& o, BoundArgs&) { as<CircuitComponent>(o).calc_uncertainty(); return Value(); });
  // The object itself is callable; the single optional flag is true by default and is judged by
  // truthiness.
  add_method(c, "__call__", {opt("atomic", true)},
             [](Object& o, BoundArgs& a) { return Value(as<CircuitComponent>(o)(a[0].truthy())); });
  // Length is the same count as the num_circuit_elements field, so for a group it need not equal
  // the length of its subgroups list.
  add_method(c, "__len__", {}, [](Object& o, BoundArgs&) { return Value(as<CircuitComponent>(o).num_circuit_elements()); });
  add_method(c, "__str__", {}, [](Object& o, BoundArgs&) {
    auto t = as<CircuitComponent>(o).text();
    return t ? Value(*t) : Value();
  });
  add_method(c, "structure", {}, [](Object& o, BoundArgs&) { return as<CircuitComponent>(o).structure().to_value(); });
  // The argument is dereferenced at once, so this relies on to_component rejecting a non-component
  // by throwing rather than returning null.
  add_method(c, "copy_values", {req("other")}, [](Object& o, BoundArgs& a) {
    as<CircuitComponent>(o).copy_values(*to_component(a[0], "other"));
    return Value();
  });
  add_method(c, "clone", {opt("critical_fields_only", false)},
             [](Object& o, BoundArgs& a) { return Value(as<CircuitComponent>(o).clone_component(a[0].truthy())); });
  add_method(c, "dump", {req("path"), opt("indent", 2), opt("critical_fields_only", false)}, [](Object& o, BoundArgs& a) {
    // This check must stay ahead of the next line, which treats whatever is not text as a path
    // object.
    if (!a[0].is_str() && !a[0].is_path()) throw core::TypeError("path must be a text");
    const std::string path = a[0].is_str() ? a[0].as_str() : a[0].as_path().text;
    return Value(as<CircuitComponent>(o).dump(path, static_cast<int>(to_number(a[1], "indent")), a[2].truthy()));
  });
  add_method(c, "plot",
             {opt("fourth_quadrant", true), opt("show_IV_parameters", true), opt("title", "I-V Curve"),
              opt("show_solver_summary", false)},
             [](Object&, BoundArgs&) { return Value(); });
  add_method(c, "show", {}, [](Object&, BoundArgs&) { return Value(); });
  // Registers the four operators in one pass, plus the reflected forms of * and **. The symbol
  // itself is handed to join_values, which gives it its meaning.
  for (const char* op : {"+", "|", "*", "**"}) {
    const std::string o_name = std::string(op) == "+" ? "__add__" : std::string(op) == "|" ? "__or__"
                              : std::string(op) == "*" ? "__mul__" : "__pow__";
    // An owned string is captured by the method bodies, which outlive the loop.
    const std::string sym = op;
    add_method(c, o_name, {req("other")}, [sym](Object& o, BoundArgs& a) {
      return join_values(Value(as<CircuitComponent>(o).self()), a[0], sym);
    });
    // Reflected forms are needed where the left operand may be a plain value. For 3 * c the call
    // arrives as __rmul__ on c with other = 3, and join_values receives (3, c, "*"), the order in
    // which the script wrote it. + and | have no reflected form here.
    if (sym == "*" || sym == "**")
      add_method(c, sym == "*" ? "__rmul__" : "__rpow__", {req("other")}, [sym](Object& o, BoundArgs& a) {
        return join_values(a[0], Value(as<CircuitComponent>(o).self()), sym);
      });
  }
  return c;
}

// Called once, on the CircuitElement table; sources, resistors and diodes get these methods
// because their tables are copied from it. Groups do not, since their table comes from
// CircuitComponent.
void ClassTables::element_methods(ArtifactClass& c) {
  // The argument is passed on unconverted, so calc_I_value decides which kinds of V it handles and
  // what it returns.
  add_method(c, "calc_I", {req("V")}, [](Object& o, BoundArgs& a) { return as<CircuitElement>(o).calc_I_value(a[0]); });
  add_method(c, "get_V_range", {}, [](Object& o, BoundArgs&) {
    return Value(std::make_shared<core::NDArray>(as<CircuitElement>(o).get_V_range()));
  });
  add_method(c, "set_operating_point", {opt("V", Value()), opt("I", Value())}, [](Object& o, BoundArgs& a) {
    as<CircuitElement>(o).set_operating_point(optional_number(a[0], "V"), optional_number(a[1], "I"));
    return Value();
  });
  // An element without a text yields None rather than an empty string; get_draw_func below does
  // the same.
  add_method(c, "get_value_text", {}, [](Object& o, BoundArgs&) {
    auto t = as<CircuitElement>(o).get_value_text();
    return t ? Value(*t) : Value();
  });
  add_method(c, "get_draw_func", {}, [](Object& o, BoundArgs&) {
    auto t = as<CircuitElement>(o).get_draw_func();
    return t ? Value(*t) : Value();
  });
}

// Applied to the Diode table before the forward and reverse diode tables are copied from it, so
// they need no calls of their own. VT is the one field here that may be None.
void ClassTables::diode_methods(ArtifactClass& c) {
  c.policy.field_kinds.set("I0", kNumber);
  c.policy.field_kinds.set("n", kNumber);
  c.policy.field_kinds.set("V_shift", kNumber);
  c.policy.field_kinds.set("VT", kNumberOrNone);
  c.policy.field_kinds.set("refI0", kNumber);
  c.policy.field_kinds.set("refT", kNumber);
  // set_I0 receives the raw value, while the voltage estimate and the temperature change below are
  // converted with to_number first.
  add_method(c, "set_I0", {req("I0")}, [](Object& o, BoundArgs& a) { as<Diode>(o).set_I0(a[0]); return Value(); });
  add_method(c, "estimate_Voc", {req("max_I")},
             [](Object& o, BoundArgs& a) { return Value(as<Diode>(o).estimate_Voc(to_number(a[0], "max_I"))); });
  add_method(c, "changeTemperature", {req("temperature")}, [](Object& o, BoundArgs& a) {
    as<Diode>(o).changeTemperature(to_number(a[0], "temperature"));
    return Value();
  });
}

// ------------------------------------------------------------------ static_class of each class

ArtifactClass& CircuitComponent::static_class() {
  static ArtifactClass cls = ClassTables::component();
  // The policy needs the final address of this table, which exists only after cls is built; inside
  // component() it would be the address of a local. Local statics are initialised in order and
  // once, so this runs right after cls. Derived tables copy the policy after this function returns
  // and so carry the same pointer to CircuitComponent.
  static const bool owner_set = (cls.policy.parent_pointer_class = &cls, true);
  (void)owner_set;
  return cls;
}

ArtifactClass& CircuitElement::static_class() {
  // The table is built on the first call, and asking for the base inside the initialiser builds
  // the base first. A first request for PhotonCouplingDiode therefore builds CircuitComponent,
  // CircuitElement, Diode and ForwardDiode on the way. Each derived table is a snapshot: a method
  // added to a base later would not reach it, so everything must be registered inside the
  // initialisers.
  static ArtifactClass cls = [] {
    ArtifactClass c = derive(CircuitComponent::static_class(), "CircuitElement", std::nullopt);
    ClassTables::blank<CircuitElement>(c);
    ClassTables::element_methods(c);
    return c;
  }();
  return cls;
}

ArtifactClass& CurrentSource::static_class() {
  static ArtifactClass cls = [] {
    // The kind numbers passed in this file run from 0 here to 5 for CircuitGroup, with no repeats.
    // A new class needs a number not yet taken, and changing an existing one alters how that class
    // is identified.
    ArtifactClass c = derive(CircuitElement::static_class(), "CurrentSource", 0,
                             {"IL", "refSuns", "Suns", "refIL", "refT", "T", "temp_coeff"});
    ClassTables::blank<CurrentSource>(c);
    // The same seven names as in the critical list above; a field added to one list usually
    // belongs in the other.
    for (const char* f : {"IL", "refSuns", "Suns", "refIL", "refT", "T", "temp_coeff"})
      c.policy.field_kinds.set(f, kNumber);
    add_method(c, "set_IL", {req("IL")}, [](Object& o, BoundArgs& a) { as<CurrentSource>(o).set_IL(a[0]); return Value(); });
    // Both arguments default to None and are forwarded unconverted, so the method sees which of
    // them the caller left out.
    add_method(c, "changeTemperatureAndSuns", {opt("temperature", Value()), opt("Suns", Value())},
               [](Object& o, BoundArgs& a) {
                 as<CurrentSource>(o).changeTemperatureAndSuns(a[0], a[1]);
                 return Value();
               });
    return c;
  }();
  return cls;
}

ArtifactClass& Resistor::static_class() {
  static ArtifactClass cls = [] {
    // The stored quantity is cond, and it is the only critical field, so an element's own identity
    // rests on this one number.
    ArtifactClass c = derive(CircuitElement::static_class(), "Resistor", 1, {"cond"});
    ClassTables::blank<Resistor>(c);
    c.policy.field_kinds.set("cond", kNumber);
    add_method(c, "set_cond", {req("cond")}, [](Object& o, BoundArgs& a) { as<Resistor>(o).set_cond(a[0]); return Value(); });
    return c;
  }();
  return cls;
}

ArtifactClass& Diode::static_class() {
  static ArtifactClass cls = [] {
    ArtifactClass c =
        derive(CircuitElement::static_class(), "Diode", 2, {"I0", "n", "V_shift", "VT", "refI0", "refT"});
    ClassTables::blank<Diode>(c);
    ClassTables::diode_methods(c);
    return c;
  }();
  return cls;
}

ArtifactClass& ForwardDiode::static_class() {
  static ArtifactClass cls = [] {
    // Passes neither a number nor a critical list; Diode's critical fields, kinds and methods
    // carry over, and only the maker is replaced.
    ArtifactClass c = derive(Diode::static_class(), "ForwardDiode", std::nullopt);
    ClassTables::blank<ForwardDiode>(c);
    return c;
  }();
  return cls;
}

ArtifactClass& PhotonCouplingDiode::static_class() {
  static ArtifactClass cls = [] {
    // Derived from ForwardDiode, so code that looks for forward diodes by class can also match
    // this one.
    ArtifactClass c = derive(ForwardDiode::static_class(), "PhotonCouplingDiode", std::nullopt);
    ClassTables::blank<PhotonCouplingDiode>(c);
    return c;
  }();
  return cls;
}

ArtifactClass& ReverseDiode::static_class() {
  static ArtifactClass cls = [] {
    // Has its own number but keeps Diode's critical fields, since no list is given.
    ArtifactClass c = derive(Diode::static_class(), "ReverseDiode", 3);
    ClassTables::blank<ReverseDiode>(c);
    return c;
  }();
  return cls;
}

ArtifactClass& Intrinsic_Si_diode::static_class() {
  static ArtifactClass cls = [] {
    // The critical list replaces the one inherited through ForwardDiode: I0 and n drop out and the
    // base material data, temperature and area take their place. VT is in both lists.
    ArtifactClass c = derive(ForwardDiode::static_class(), "Intrinsic_Si_diode", 4,
                             {"base_thickness", "base_type", "base_doping", "temperature", "VT", "ni", "area"});
    ClassTables::blank<Intrinsic_Si_diode>(c);
    // Goes back to the kinds of the root class, which discards the diode entries for I0, n, refI0
    // and refT. V_shift and VT are discarded too and so are set again below. This must come before
    // the set calls, or it would erase them.
    c.policy.field_kinds = CircuitComponent::static_class().policy.field_kinds;
    for (const char* f : {"base_thickness", "base_doping", "temperature", "area", "V_shift"})
      c.policy.field_kinds.set(f, kNumber);
    c.policy.field_kinds.set("VT", kNumberOrNone);
    c.policy.field_kinds.set("ni", kNumberOrNone);
    c.policy.field_kinds.set("base_type", {Kind::Str});
    // The getter ignores the object because the table belongs to the class, so the value is the
    // same for all instances. There is no setter.
    add_field(c, "bandgap_narrowing_RT", [](const Object&) {
      const auto& t = Intrinsic_Si_diode::bandgap_narrowing_RT();
      // Rows are laid end to end to fit the flat storage of NDArray, and the shape restores them:
      // 3 rows of 2 give 6 numbers with shape {3, 2}. Each row must hold exactly two numbers for
      // the count to match the shape.
      std::vector<double> flat;
      for (const auto& r : t) flat.insert(flat.end(), r.begin(), r.end());
      return Value(std::make_shared<core::NDArray>(std::move(flat), core::NDArray::Shape{t.size(), 2}));
    });
    return c;
  }();
  return cls;
}

ArtifactClass& CircuitGroup::static_class() {
  static ArtifactClass cls = [] {
    // Derived from CircuitComponent and not from CircuitElement, so a group has no calc_I or
    // get_V_range and registers its own set_operating_point. Only the connection and the children
    // are critical; placement fields such as location and rotation are not.
    ArtifactClass c = derive(CircuitComponent::static_class(), "CircuitGroup", 5, {"connection", "subgroups"});
    ClassTables::blank<CircuitGroup>(c);
    c.policy.field_kinds.set("connection", {Kind::Str});
    c.policy.field_kinds.set("subgroups", {Kind::List});
    c.policy.field_kinds.set("location", {Kind::Array, Kind::List, Kind::Tuple, Kind::None});
    c.policy.field_kinds.set("rotation", kNumber);
    c.policy.field_kinds.set("x_mirror", kNumber);
    c.policy.field_kinds.set("y_mirror", kNumber);
    c.policy.field_kinds.set("extent", {Kind::List, Kind::Tuple, Kind::Array, Kind::None});
    // Both names are views of the single field subgroups: reading either gives the same list, and
    // assigning either replaces it.
    for (const char* alias : {"parts", "children"})
      add_field(
          c, alias, [](const Object& o) { return Value(as<CircuitGroup>(o).subgroups_list()); },
          [](Object& o, const Value& v) {
            if (!v.is_list()) throw core::TypeError("subgroups must be a list, got " + v.type_name());
            // The converted components are thrown away; the loop is there to make to_component
            // reject a bad child. All items are checked before the field is written, so a failed
            // assignment leaves the old children in place.
            for (const Value& x : v.as_list()->items) to_component(x, "a child of a group");
            o.fields().set("subgroups", v);
          });
    add_method(c, "set_operating_point",
               {opt("V", Value()), opt("I", Value()), opt("refine_IV", false), opt("shallow", false),
                opt("use_recursion", false)},
               [](Object& o, BoundArgs& a) {
                 as<CircuitGroup>(o).set_operating_point(optional_number(a[0], "V"), optional_number(a[1], "I"),
                                                         a[2].truthy(), a[3].truthy(), a[4].truthy());
                 return Value();
               });
    add_method(c, "removeElementOfTag", {req("tag")}, [](Object& o, BoundArgs& a) {
      as<CircuitGroup>(o).removeElementOfTag(a[0]);
      return Value();
    });
    add_method(c, "set_temperature", {req("temperature")}, [](Object& o, BoundArgs& a) {
      as<CircuitGroup>(o).set_temperature(to_number(a[0], "temperature"));
      return Value();
    });
    add_method(c, "findElementType", {req("type"), opt("stop_type", Value())}, [](Object& o, BoundArgs& a) {
      if (!a[0].is_str()) throw core::TypeError("findElementType takes a class name");
      // Keeps the text alive for the duration of the call, since findElementType takes the stop
      // name as a pointer and a null pointer means no stop class was given.
      std::optional<std::string> stop;
      if (!a[1].is_none()) {
        if (!a[1].is_str()) throw core::TypeError("findElementType takes a class name as stop_type");
        stop = a[1].as_str();
      }
      return list_of(as<CircuitGroup>(o).findElementType(a[0].as_str(), stop ? &*stop : nullptr));
    });
    // Indexing by class name resolves the name to a class table first, so an unknown name raises
    // TypeError. findElementType above passes the bare text on without that lookup.
    add_method(c, "__getitem__", {req("type")}, [](Object& o, BoundArgs& a) {
      return list_of(as<CircuitGroup>(o).findElementType(class_by_name(a[0])));
    });
    // The final true lets the call take keywords beyond cls; they are gathered into Options and
    // handed to the new type.
    add_method(
        c, "as_type", {req("cls")},
        [](Object& o, BoundArgs& a) {
          return as<CircuitGroup>(o).as_type(class_by_name(a[0]), to_options(a.extra_keywords));
        },
        true);
    add_method(c, "tile_subgroups",
               {opt("rows", Value()), opt("cols", Value()), opt("x_gap", 0.0), opt("y_gap", 0.0), opt("turn", false),
                opt("xflip", false), opt("yflip", false), opt("col_wise_ordering", true)},
               [](Object& o, BoundArgs& a) {
                 // rows and cols stay unset when None, leaving as_type's neighbour tile_subgroups
                 // to work out the grid; the gaps are converted to numbers and the four flags are
                 // judged by truthiness.
                 return Value(as<CircuitGroup>(o).tile_subgroups(
                     opt_int(a[0], "rows"), opt_int(a[1], "cols"), to_number(a[2], "x_gap"),
                     to_number(a[3], "y_gap"), a[4].truthy(), a[5].truthy(), a[6].truthy(), a[7].truthy()));
               });
    return c;
  }();
  return cls;
}

// ------------------------------------------------------------------ free operations

const core::OrderedMap<core::FunctionPtr>& circuit_model_functions() {
  // Built on the first call and then shared; callers get a reference to the same table each time.
  // Entry names are what scripts call, and argument positions in each body must follow the order
  // of its parameter list.
  static const core::OrderedMap<core::FunctionPtr> table = [] {
    core::OrderedMap<core::FunctionPtr> t;
    auto add_function = function_adder(t);
    // Holds add_function by reference, which is fine because add is used only while the table is
    // being filled. The bodies stored in the table outlive this block, so they must capture by
    // value, as they do with item_values.
    auto add = [&add_function](const std::string& name, std::vector<Param> params,
                               std::function<Value(BoundArgs&)> body, bool any_keywords = false) {
      add_function(name, signature(std::move(params), any_keywords), std::move(body));
    };
    // Like to_components it turns a single item into a list of one, but leaves the items
    // unconverted, so the joining functions receive the values just as the script gave them.
    auto item_values = [](const Value& v) {
      std::vector<Value> xs;
      if (v.is_list() || v.is_tuple())
        xs = v.is_list() ? v.as_list()->items : v.as_tuple()->items;
      else
        xs.push_back(v);
      return xs;
    };
    add("connect", {req("items"), opt("connection", "series"), opt("flatten_connection_", false)},
        [item_values](BoundArgs& a) {
          if (!a[1].is_str()) throw core::TypeError("connection must be a text");
          return Value(connect(item_values(a[0]), a[1].as_str(), a[2].truthy(), to_options(a.extra_keywords)));
        },
        true);
    // Without a connection parameter the flatten flag moves to index 1; in connect it is index 2.
    add("series", {req("items"), opt("flatten_connection_", false)},
        [item_values](BoundArgs& a) { return Value(series_of_values(item_values(a[0]), a[1].truthy(), to_options(a.extra_keywords))); },
        true);
    add("parallel", {req("items"), opt("flatten_connection_", false)},
        [item_values](BoundArgs& a) {
          return Value(parallel_of_values(item_values(a[0]), a[1].truthy(), to_options(a.extra_keywords)));
        },
        true);
    // Unlike connect, this converts the items to components up front, so a non-component is
    // rejected before any flattening.
    add("flatten_connection", {req("items"), req("connection")}, [](BoundArgs& a) {
      if (!a[1].is_str()) throw core::TypeError("connection must be a text");
      return list_of(flatten_connection(to_components(a[0], "an item"), a[1].as_str()));
    });
    // Shared by the diode makers below, which all read I0, n, V_shift, max_I, tag and temperature
    // as a[0] to a[5]. Reordering or inserting an entry here shifts the arguments of every one of
    // them.
    const std::vector<Param> diode_params{opt("I0", 1e-15), opt("n", 1),        opt("V_shift", 0),
                                          opt("max_I", Value()), opt("tag", Value()), opt("temperature", 25)};
    add("IL", {req("IL"), opt("Suns", 1.0), opt("temperature", 25), opt("temp_coeff", 0.0), opt("tag", Value())},
        [](BoundArgs& a) { return Value(IL(a[0], a[1], a[2], a[3], a[4])); });
    add("CurrentSource", {req("IL"), opt("Suns", 1.0), opt("temperature", 25), opt("temp_coeff", 0.0), opt("tag", Value())},
        [](BoundArgs& a) { return Value(CurrentSource::create(a[0], a[1], a[2], a[3], a[4])); });
    add("R", {req("R"), opt("tag", Value())}, [](BoundArgs& a) { return Value(R(a[0], a[1])); });
    add("Resistor", {opt("cond", 1.0), opt("tag", Value())},
        [](BoundArgs& a) { return Value(Resistor::create(a[0], a[1])); });
    add("D", diode_params, [](BoundArgs& a) { return Value(D(a[0], a[1], a[2], a[3], a[4], a[5])); });
    add("ForwardDiode", diode_params,
        [](BoundArgs& a) { return Value(ForwardDiode::create(a[0], a[1], a[2], a[3], a[4], a[5])); });
    add("Diode", diode_params, [](BoundArgs& a) { return Value(Diode::create(a[0], a[1], a[2], a[3], a[4], a[5])); });
    std::vector<Param> d12 = diode_params;
    // Replaces the default n of 1 by None on a copy, leaving diode_params untouched for the other
    // makers. When n is omitted, D1 and D2 get nullopt and pick the value themselves; an n given
    // by the script is passed through.
    d12[1] = opt("n", Value());
    add("D1", d12, [](BoundArgs& a) {
      return Value(D1(a[0], a[1].is_none() ? std::nullopt : std::optional<Value>(a[1]), a[2], a[3], a[4], a[5]));
    });
    add("D2", d12, [](BoundArgs& a) {
      return Value(D2(a[0], a[1].is_none() ? std::nullopt : std::optional<Value>(a[1]), a[2], a[3], a[4], a[5]));
    });
    add("Dpc", diode_params, [](BoundArgs& a) { return Value(Dpc(a[0], a[1], a[2], a[3], a[4], a[5])); });
    add("PhotonCouplingDiode", diode_params,
        [](BoundArgs& a) { return Value(PhotonCouplingDiode::create(a[0], a[1], a[2], a[3], a[4], a[5])); });
    add("Drev", diode_params, [](BoundArgs& a) { return Value(Drev(a[0], a[1], a[2], a[3], a[4], a[5])); });
    add("ReverseDiode", diode_params,
        [](BoundArgs& a) { return Value(ReverseDiode::create(a[0], a[1], a[2], a[3], a[4], a[5])); });
    // Both silicon makers read these seven entries as a[0] to a[6], so the order is fixed here
    // too. Note that max_I and tag come after temperature, unlike in diode_params.
    const std::vector<Param> si_params{opt("base_thickness", 0.018), opt("base_type", "n"), opt("base_doping", 1e15),
                                       opt("area", 1.0),             opt("temperature", 25), opt("max_I", Value()),
                                       opt("tag", Value())};
    add("Dintrinsic_Si", si_params,
        [](BoundArgs& a) { return Value(Dintrinsic_Si(a[0], a[1], a[2], a[3], a[4], a[5], a[6])); });
    add("Intrinsic_Si_diode", si_params,
        [](BoundArgs& a) { return Value(Intrinsic_Si_diode::create(a[0], a[1], a[2], a[3], a[4], a[5], a[6])); });
    add("CircuitGroup",
        {req("subgroups"), opt("connection", "series"), opt("name", Value()), opt("location", Value()),
         opt("rotation", 0), opt("x_mirror", 1), opt("y_mirror", 1), opt("extent", Value())},
        [](BoundArgs& a) {
          // Children are converted to components first, so one bare component makes a group of
          // one. The remaining settings go on as raw values for create to interpret.
          return Value(CircuitGroup::create(to_components(a[0], "a child of a group"), a[1], a[2], a[3], a[4], a[5],
                                            a[6], a[7]));
        });
    add("get_extent", {req("items"), opt("center", true)}, [](BoundArgs& a) {
      // An empty result becomes None, so callers must be ready for items that have no extent;
      // get_circuit_diagram_extent below returns a pair in every case.
      auto e = get_extent(to_components(a[0], "an item"), a[1].truthy());
      return e ? Value(doubles_list({(*e)[0], (*e)[1]})) : Value();
    });
    add("get_circuit_diagram_extent", {req("items"), req("connection")}, [](BoundArgs& a) {
      if (!a[1].is_str()) throw core::TypeError("connection must be a text");
      auto e = get_circuit_diagram_extent(to_components(a[0], "an item"), a[1].as_str());
      return Value(doubles_list({e[0], e[1]}));
    });
    add("tile_elements",
        {req("items"), opt("rows", Value()), opt("cols", Value()), opt("x_gap", 0.0), opt("y_gap", 0.0),
         opt("turn", false), opt("xflip", false), opt("yflip", false), opt("col_wise_ordering", true)},
        [](BoundArgs& a) {
          // Returns None: the layout acts on the components that were passed in, and no new group
          // is made, so the caller keeps using its own items.
          tile_elements(to_components(a[0], "an item"), opt_int(a[1], "rows"), opt_int(a[2], "cols"),
                        to_number(a[3], "x_gap"), to_number(a[4], "y_gap"), a[5].truthy(), a[6].truthy(), a[7].truthy(),
                        a[8].truthy());
          return Value();
        });
    add("circuit_deepcopy", {req("circuit_component")},
        [](BoundArgs& a) { return Value(circuit_deepcopy(*to_component(a[0], "circuit_component"))); });
    add("find_subgroups_by_name", {req("circuit_group"), req("name")}, [](BoundArgs& a) {
      // The cast gives null for anything that is not a group, including a single element, and that
      // becomes a TypeError before the search starts. The name is passed as a value and is not
      // required to be text.
      auto g = a[0].object_as<CircuitGroup>();
      if (!g) throw core::TypeError("find_subgroups_by_name needs a CircuitGroup");
      return list_of(find_subgroups_by_name(*g, a[1]));
    });
    // Same check and result form as the search by name, but the match is made on the tag.
    add("find_subgroups_by_tag", {req("circuit_group"), req("tag")}, [](BoundArgs& a) {
      auto g = a[0].object_as<CircuitGroup>();
      if (!g) throw core::TypeError("find_subgroups_by_tag needs a CircuitGroup");
      return list_of(find_subgroups_by_tag(*g, a[1]));
    });
    return t;
  }();
  return table;
}

}  // namespace quarnel
