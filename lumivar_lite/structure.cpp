/*
 * Builds the parts of an optical stack as objects whose attributes sit in an ordered field map,
 * gathers them in a Structure, and registers constructors and converters for scripts. Accessors
 * read the map on every call, so they see a field that was rebound after construction. Interface
 * derives its materials and widths from the layers once, in its constructor. Structure holds its
 * elements outside the field map and their labels inside it, as two parallel lists that the append
 * methods extend together. ToStructure walks a device map, makes a material and a Layer for each
 * counted entry, and wraps the resulting list in a Structure.
 */
#include "lumivar_lite/structure.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/format.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

// ------------------------------------------------------------ text of numbers

std::string format_three_digits(double v) {
  // These two cases must leave early: their printed form has no exponent part for the parsing
  // below to find.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  constexpr int precision = 3;
  char buf[64];
  // The exponent is read from the already rounded text, so rounding that adds a digit is taken
  // into account: 99.96 prints as 1.00e+02 and ends up as 1e+02, not as 100.0.
  std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
  const std::string e(buf);
  const auto epos = e.find('e');
  const int exponent = std::atoi(e.c_str() + epos + 1);
  auto strip = [](std::string s) {
    // Zeros are dropped only after a decimal point; without this test a whole number such as 100
    // would shrink to 1.
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  // Fixed notation only while the added ".0" still fits the digit count.
  if (exponent < -4 || exponent >= precision - 1) {
    std::string mantissa = strip(e.substr(0, epos));
    char ex[16];
    // The sign is written separately from the absolute value, and the exponent is padded to two
    // digits: 1500 gives 1.5e+03.
    std::snprintf(ex, sizeof ex, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return mantissa + ex;
  }
  // The number of decimals shrinks as the exponent grows, which keeps three significant digits.
  // 12.34 has exponent 1, so one decimal gives 12.3; 0.01234 has exponent -2, so four decimals
  // give 0.0123.
  std::snprintf(buf, sizeof buf, "%.*f", precision - 1 - exponent, v);
  std::string fixed = strip(buf);
  // Stripping can remove the whole fraction, so 75 is first cut to "75" and gets its decimal back
  // here as 75.0.
  if (fixed.find('.') == std::string::npos) fixed += ".0";
  return fixed;
}

namespace {

// Gives a view of the items of a list or tuple, or null for other values, which callers turn into
// their own error. The pointer refers to the container's storage, so the value must stay alive
// while it is used.
const std::vector<core::Value>* sequence_items(const core::Value& v) {
  if (v.is_list()) return &v.as_list()->items;
  if (v.is_tuple()) return &v.as_tuple()->items;
  return nullptr;
}

// A later set replaces an earlier one, so where a constructor calls this decides whether its
// keywords or its own fields win.
void set_keywords(core::OrderedMap<core::Value>& fields, const Keywords& keywords) {
  for (const auto& [k, v] : keywords) fields.set(k, v);
}

// Fills in what the classes here have in common. Each caller adds its own make_blank, because that
// function has to create the concrete type.
core::ClassInfo structure_class(const char* qualname) {
  core::ClassInfo c;
  c.module_path = "lumivar_lite.structure";
  c.qualname = qualname;
  c.keyword_attributes = true;
  return c;
}

}  // namespace

// ------------------------------------------------------------ Layer

Layer::Layer(core::Value width, core::Value material, core::Value role, core::Value geometry,
             const Keywords& keywords) {
  fields_.set("width", std::move(width));
  fields_.set("material", std::move(material));
  fields_.set("role", std::move(role));
  fields_.set("geometry", std::move(geometry));
  // Keywords come last, so one that shares a name with the four fields above replaces it.
  set_keywords(fields_, keywords);
}

// The width is held in metres and shown in nanometres, so 7.5e-8 prints as 75.0nm. An empty or
// none role is left out together with its blank.
std::string Layer::repr() const {
  const core::Value r = role();
  std::string out = "<";
  if (r.truthy()) out += core::str(r) + " ";
  out += "layer " + format_three_digits(width() * 1e9) + "nm " + core::str(material()) + ">";
  return out;
}

const core::ClassInfo& Layer::static_class_info() {
  static const core::ClassInfo info = [] {
    auto c = structure_class("Layer");
    // The constructor requires a width and a material, so a blank layer starts with none for both.
    c.make_blank = [] { return std::make_shared<Layer>(core::Value(), core::Value()); };
    return c;
  }();
  return info;
}

// ------------------------------------------------------------ BulkLayer, Roughness

BulkLayer::BulkLayer(core::Value width, core::Value material, const Keywords& keywords) {
  fields_.set("width", std::move(width));
  fields_.set("material", std::move(material));
  set_keywords(fields_, keywords);
}

const core::ClassInfo& BulkLayer::static_class_info() {
  static const core::ClassInfo info = [] {
    auto c = structure_class("BulkLayer");
    c.make_blank = [] { return std::make_shared<BulkLayer>(core::Value(), core::Value()); };
    return c;
  }();
  return info;
}

Roughness::Roughness(core::Value stdev) { fields_.set("stdev", std::move(stdev)); }

const core::ClassInfo& Roughness::static_class_info() {
  static const core::ClassInfo info = [] {
    auto c = structure_class("Roughness");
    c.make_blank = [] { return std::make_shared<Roughness>(core::Value()); };
    return c;
  }();
  return info;
}

// ------------------------------------------------------------ Interface

const std::vector<std::string>& Interface::valid_methods() {
  static const std::vector<std::string> m = {"RT_Fresnel", "RT_TMM", "RT_analytical_TMM", "RCWA",
                                             "TMM",        "Mirror", "Lambertian"};
  return m;
}

// Checks the method and the layers before storing a field, then splits the layers into two
// parallel lists: entry i of materials and entry i of widths describe the same layer. Both Layer
// objects and raw number lists are accepted, even mixed in one call.
Interface::Interface(core::Value method, core::Value layers, core::Value texture, core::Value prof_layers,
                     bool coherent, const Keywords& keywords) {
  const auto& valid = valid_methods();
  bool known = false;
  if (method.is_str())
    for (const auto& m : valid) known = known || method.as_str() == m;
  if (!known) {
    std::string list = "[";
    // Joins the names in quotes, with a comma before each but the first, so the message lists
    // exactly the names that were checked.
    for (std::size_t i = 0; i < valid.size(); ++i) list += (i ? ", '" : "'") + valid[i] + "'";
    list += "]";
    throw core::ValueError("Unknown method " + core::str(method) + ". Please use one of the following: " + list + ".");
  }
  const auto* items = sequence_items(layers);
  if (!items) throw core::TypeError("the layers of an interface must be a list, got " + layers.type_name());

  auto materials = core::make_list();
  auto widths = core::make_list();
  for (const core::Value& e : *items) {
    if (auto l = e.object_as<Layer>()) {
      materials->items.push_back(l->material());
      // A Layer's width is passed on as it stands, whereas the raw entries below give nanometres
      // and need scaling.
      widths->items.push_back(l->get_attr("width"));
      continue;
    }
    const auto* raw = sequence_items(e);
    if (!raw || raw->empty() || !(*raw)[0].is_number())
      throw core::TypeError("an interface layer must be a Layer or a list [thickness in nm, n, k], got " +
                            e.type_name());
    // Takes at most the two items after the thickness. [100, 1.5, 0.01] gives [1.5, 0.01], [100,
    // 1.5] gives [1.5], and [100] gives an empty list; the min keeps the end of the range inside
    // short entries.
    std::vector<core::Value> nk(raw->begin() + 1, raw->begin() + std::min<std::ptrdiff_t>(3, std::ssize(*raw)));
    materials->items.push_back(core::make_list(std::move(nk)));
    // Converts nanometres to metres, so a thickness of 100 is stored as 1e-7.
    widths->items.push_back((*raw)[0].as_double() * 1e-9);
  }

  fields_.set("method", std::move(method));
  // Keywords go in before the fields below, so a keyword called widths or materials cannot replace
  // the derived lists.
  set_keywords(fields_, keywords);
  // This is the caller's own list, shared and not copied. Items added to it later show up in
  // layers() but not in materials or widths, which were computed above.
  fields_.set("layers", layers);
  fields_.set("texture", std::move(texture));
  fields_.set("prof_layers", std::move(prof_layers));
  fields_.set("materials", materials);
  fields_.set("widths", widths);
  fields_.set("n_depths", core::make_list());
  fields_.set("width_differentials", core::make_list());
  fields_.set("nk_parameter_differentials", core::make_list());
  fields_.set("coherent", coherent);
}

// The field can be rebound to another type after construction, so the type is checked again here.
// The result is a copy, and adding to it does not change the interface.
std::vector<core::Value> Interface::layers() const {
  const core::Value v = get_attr("layers");
  const auto* items = sequence_items(v);
  if (!items) throw core::TypeError("the layers of an interface must be a list");
  return *items;
}

// The conversion runs on each call, so a texture assigned later is picked up without further
// steps.
std::optional<TexturePair> Interface::texture() const {
  const core::Value v = get_attr("texture");
  if (v.is_none()) return std::nullopt;
  return TexturePair::from_value(v);
}

std::vector<core::Value> Interface::materials() const {
  const core::Value v = get_attr("materials");
  const auto* items = sequence_items(v);
  if (!items) throw core::TypeError("the materials of an interface must be a list");
  return *items;
}

std::vector<double> Interface::widths() const { return to_double_vector(get_attr("widths"), "widths"); }

const core::ClassInfo& Interface::static_class_info() {
  static const core::ClassInfo info = [] {
    auto c = structure_class("Interface");
    // The constructor throws for a method it does not know, so even a blank interface needs a
    // valid name.
    c.make_blank = [] { return std::make_shared<Interface>(core::Value("TMM")); };
    return c;
  }();
  return info;
}

// ------------------------------------------------------------ Texture, RTgroup

Texture::Texture(core::Value texture) { fields_.set("texture", std::move(texture)); }

const core::ClassInfo& Texture::static_class_info() {
  static const core::ClassInfo info = [] {
    auto c = structure_class("Texture");
    c.make_blank = [] { return std::make_shared<Texture>(core::Value()); };
    return c;
  }();
  return info;
}

RTgroup::RTgroup(core::Value textures, core::Value materials, core::Value widths) {
  fields_.set("textures", std::move(textures));
  fields_.set("materials", std::move(materials));
  fields_.set("widths", std::move(widths));
}

const core::ClassInfo& RTgroup::static_class_info() {
  static const core::ClassInfo info = [] {
    auto c = structure_class("RTgroup");
    c.make_blank = [] { return std::make_shared<RTgroup>(core::make_list()); };
    return c;
  }();
  return info;
}

// ------------------------------------------------------------ Structure

Structure::Structure(const core::Value& elements, const Keywords& keywords) {
  if (!elements.is_none()) {
    const auto* items = sequence_items(elements);
    if (!items) throw core::TypeError("a structure is built from a list of elements, got " + elements.type_name());
    // Copies the items into the structure's own list, so later appends leave the caller's list
    // unchanged, although the element objects themselves are shared.
    elements_->items = *items;
  }
  set_keywords(fields_, keywords);
  // Starts with one none label per element, which keeps the two lists equal in length from the
  // beginning.
  auto labels = core::make_list(std::vector<core::Value>(elements_->items.size()));
  fields_.set("labels", labels);
  fields_.set("TMM_lookup_table", core::make_list());
  fields_.set("stored_redistribution_matrices", core::make_list());
  fields_.set("bulkIndices", core::make_list());
  fields_.set("interfaceIndices", core::make_list());
  fields_.set("roughnessIndices", core::make_list());
  const core::Value* onset = keywords.find("light_trapping_onset_wavelength");
  // The field is set even when the keyword was not given, so reading it by name works and yields
  // none.
  fields_.set("light_trapping_onset_wavelength", onset ? *onset : core::Value());
  fields_.set("RAT1st", core::Value());
}

const core::Value& Structure::at(std::int64_t i) const {
  const auto n = static_cast<std::int64_t>(elements_->items.size());
  // With three elements, -1 becomes 2, while -4 becomes -1 and is rejected just like 3. An empty
  // structure rejects every position.
  const std::int64_t j = i < 0 ? i + n : i;
  if (j < 0 || j >= n) throw core::IndexError("list index out of range");
  return elements_->items[static_cast<std::size_t>(j)];
}

// Returns the shared list and not a copy: the append methods rely on this, as their pushes must
// reach the stored field.
core::ListPtr Structure::labels() const {
  const core::Value v = get_attr("labels");
  if (!v.is_list()) throw core::TypeError("the labels of a structure must be a list");
  return v.as_list();
}

void Structure::append(const core::Value& element, const core::Value& layer_label, std::int64_t repeats) {
  // Fetched before the elements change, so a labels field of the wrong type throws while both
  // lists still match.
  const core::ListPtr l = labels();
  // Repeats add the same shared element again, so changing one of its fields affects every repeat.
  // Zero or a negative count adds nothing.
  for (std::int64_t r = 0; r < repeats; ++r) {
    elements_->items.push_back(element);
    l->items.push_back(layer_label);
  }
}

void Structure::append_multiple(const core::Value& elements, const core::Value& layer_labels, std::int64_t repeats) {
  if (!elements.is_list()) throw core::AssertionError("`append_multiple` only accepts lists for the first argument.");
  // Works on a copy, because the argument may be this structure's own element list, and pushing to
  // a list while reading from it would invalidate the reads.
  const std::vector<core::Value> items = elements.as_list()->items;
  // Without given labels, each added element gets a none label, so the lists stay parallel.
  std::vector<core::Value> labels_given(items.size());
  if (!layer_labels.is_none()) {
    const auto* given = sequence_items(layer_labels);
    if (!given || given->size() != items.size())
      throw core::AssertionError(
          "When using `layer_labels` keyword a label must be specified for each layer added, i.e. layer_labels "
          "and the layers must have the same number of elements. Either fix this or give no labels at all.");
    labels_given = *given;
  }
  const core::ListPtr l = labels();
  // The whole block is repeated, not the single elements: A and B with two repeats are added as A,
  // B, A, B.
  for (std::int64_t r = 0; r < repeats; ++r)
    for (std::size_t i = 0; i < items.size(); ++i) {
      elements_->items.push_back(items[i]);
      l->items.push_back(labels_given[i]);
    }
}

namespace {
double element_width(const core::Value& e) {
  if (!e.is_object()) throw core::AttributeError("'" + e.type_name() + "' object has no attribute 'width'");
  return e.as_object()->get_attr("width").as_double();
}
}  // namespace

double Structure::width() const {
  double total = 0;
  for (const auto& e : elements_->items) total += element_width(e);
  return total;
}

// Sums the widths per label first and divides by the total at the end. Widths of 100 nm for label
// a and 300 nm for label b give 0.25 and 0.75; elements with the same label, none included, share
// one entry.
core::DictPtr Structure::relative_widths() const {
  const core::ListPtr l = labels();
  auto out = core::make_dict();
  double total = 0;
  for (std::size_t i = 0; i < elements_->items.size(); ++i) {
    const double w = element_width(elements_->items[i]);
    // The labels list is reachable from outside and may be shorter than the elements, in which
    // case the rest count as unlabelled.
    const core::Value label = i < l->items.size() ? l->items[i] : core::Value();
    core::Value* slot = out->find(label);
    if (!slot) {
      out->set(label, 0.0);
      // Looked up again after the insertion, since the earlier result was null and the new entry
      // now has a place to add to.
      slot = out->find(label);
    }
    *slot = slot->as_double() + w;
    total += w;
  }
  // An empty structure returns an empty map, but elements whose widths add up to zero have no
  // defined shares and raise an error.
  if (!out->entries.empty() && total == 0) throw core::ZeroDivisionError("float division by zero");
  for (auto& [k, v] : out->entries) v = v.as_double() / total;
  return out;
}

std::string Structure::repr() const {
  auto d = core::make_dict();
  for (const auto& [k, v] : fields_) d->set(k, v);
  std::string out = "<Structure object\n" + core::repr(core::Value(d)) + "\n";
  // Reads the field directly and not through labels(), so printing still works when the field is
  // not a list. The local copy also keeps the items alive for the pointer taken next.
  const core::Value lv = fields_.find("labels") ? *fields_.find("labels") : core::Value();
  const std::vector<core::Value>* labels = sequence_items(lv);
  for (std::size_t i = 0; i < elements_->items.size(); ++i) {
    if (i) out += "\n";
    const core::Value label = labels && i < labels->size() ? (*labels)[i] : core::Value();
    out += "  " + core::str(elements_->items[i]) + " " + (label.truthy() ? core::str(label) : std::string());
  }
  return out + ">";
}

const core::ClassInfo& Structure::static_class_info() {
  static const core::ClassInfo info = [] {
    auto c = structure_class("Structure");
    c.make_blank = [] { return std::make_shared<Structure>(); };
    using V = core::Value;
    // Wraps a typed function as a generic method entry. The cast does not check the type, so these
    // entries must only be called on Structure objects.
    auto method = [](std::vector<core::Param> params, std::function<V(Structure&, core::BoundArgs&)> f) {
      core::Method m;
      m.signature.params = std::move(params);
      m.call = [f](core::Object& o, core::BoundArgs& a) { return f(static_cast<Structure&>(o), a); };
      return m;
    };
    // The defaults repeat those of the C++ declaration, none for the label and 1 for the repeats,
    // and must be changed together with it.
    c.methods.set("append", method({core::Param{"element", std::nullopt, false}, core::Param{"layer_label", V(), false},
                                    core::Param{"repeats", V(1), false}},
                                   [](Structure& s, core::BoundArgs& a) -> V {
                                     s.append(a[0], a[1], a[2].as_int());
                                     return V();
                                   }));
    c.methods.set("append_multiple",
                  method({core::Param{"elements", std::nullopt, false}, core::Param{"layer_labels", V(), false},
                          core::Param{"repeats", V(1), false}},
                         [](Structure& s, core::BoundArgs& a) -> V {
                           s.append_multiple(a[0], a[1], a[2].as_int());
                           return V();
                         }));
    c.methods.set("width", method({}, [](Structure& s, core::BoundArgs&) -> V { return s.width(); }));
    c.methods.set("relative_widths",
                  method({}, [](Structure& s, core::BoundArgs&) -> V { return s.relative_widths(); }));
    return c;
  }();
  return info;
}

// ------------------------------------------------------------ converters

namespace {
// Looks up a key and names it in the error when the value is not a map. The result refers into
// that map, which must outlive it.
const core::Value& item(const core::Value& map, const char* key) {
  if (!map.is_dict()) throw core::TypeError(std::string("expected a map holding '") + key + "', got " + map.type_name());
  return map.as_dict()->at(core::Value(key));
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty search text matches everywhere without moving the position forward, so the loop below
  // would never end.
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0, hit;
  while ((hit = text.find(from, pos)) != std::string::npos) {
    out += text.substr(pos, hit - pos) + to;
    // The search continues in the source text after the match, so inserted text is not scanned
    // again. This matters when the replacement contains the search text, as it does in
    // InLineComposition.
    pos = hit + from.size();
  }
  return out + text.substr(pos);
}

// Neighbouring separators produce empty words, and an empty input produces one empty word, so the
// result has at least one entry.
std::vector<std::string> split_blanks(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0, hit;
  while ((hit = s.find(sep, pos)) != std::string::npos) {
    out.push_back(s.substr(pos, hit - pos));
    pos = hit + 1;
  }
  out.push_back(s.substr(pos));
  return out;
}

std::string strip_chars(const std::string& s, const char* chars) {
  const auto b = s.find_first_not_of(chars);
  // A text made up of nothing but the given characters has no start position and becomes empty;
  // taking a substring from there would throw.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}
}  // namespace

std::string InLineComposition(const core::Value& layer) {
  const core::Value& properties = item(layer, "properties");
  const core::Value& composition = item(properties, "composition");
  const std::string material = core::str(item(composition, "material"));
  if (composition.as_dict()->contains(core::Value("element"))) {
    const std::string element = core::str(item(composition, "element"));
    // Writes the fraction directly behind the element: InGaAs with element In and fraction 0.5
    // becomes In0.5GaAs. Every occurrence of the element in the name is replaced.
    return replace_all(material, element, element + core::str(item(composition, "fraction")));
  }
  return material;
}

// Reads the composition from the material's text form. For <'InGaAs' material In=0.5> the first
// word gives the name InGaAs, and the third is split at the equals sign into In and 0.5, which
// become element and fraction.
core::DictPtr TesmarMaterialToStr(const core::Value& material) {
  const std::vector<std::string> words = split_blanks(strip_chars(core::str(material), "<>"), ' ');
  const std::string name = strip_chars(words.at(0), "'\"");
  auto out = core::make_dict();
  out->set("material", name);
  core::Value composition;
  // A value that is neither an object nor a dict leaves the composition none, and the result then
  // holds just the name.
  if (material.is_object()) composition = material.as_object()->get_attr("composition");
  else if (material.is_dict()) composition = item(material, "composition");
  if (composition.truthy()) {
    if (words.size() < 3) throw core::ValueError("the material's text form has no composition word: " + core::str(material));
    const std::vector<std::string> parts = split_blanks(words[2], '=');
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // A part counts as the element when it occurs in the name. In the example In does and 0.5
      // does not, so the number is skipped when its turn comes.
      if (name.find(parts[i]) == std::string::npos) continue;
      if (i + 1 >= parts.size())
        throw core::ValueError("the composition of the material gives no fraction after '" + parts[i] + "'");
      out->set("element", parts[i]);
      char* end = nullptr;
      const std::string frac = strip_chars(parts[i + 1], " \t");
      const double f = std::strtod(frac.c_str(), &end);
      // strtod stops at the first character it cannot use, so the whole text must have been
      // consumed. The empty case is tested separately because there the start and the end
      // coincide.
      if (frac.empty() || end != frac.c_str() + frac.size())
        throw core::ValueError("could not convert string to float: '" + parts[i + 1] + "'");
      out->set("fraction", f);
    }
  }
  return out;
}

std::shared_ptr<SimpleMaterial> ToSimpleMaterial(const core::Value&, const core::Value& temperature, bool,
                                                 const Keywords&) {
  auto m = std::make_shared<SimpleMaterial>();
  m->set_attr("temperature", temperature);
  return m;
}

std::shared_ptr<Layer> ToLayer(const core::Value& width, const core::Value& material, const core::Value& role) {
  return std::make_shared<Layer>(width, material, role);
}

// Turns a device map into a Structure. numlayers decides how many entries are read: surplus
// entries are ignored, and too few raise an index error. Each entry's label becomes the role of
// its Layer, while the structure's own labels stay none.
StructurePtr ToStructure(const core::Value& device) {
  const std::int64_t count = item(device, "numlayers").as_int();
  const core::Value& layers = item(device, "layers");
  const auto* entries = sequence_items(layers);
  if (!entries) throw core::TypeError("the layers of a device map must be a list");
  const core::Value& T = item(device, "T");
  auto list = core::make_list();
  for (std::int64_t i = 0; i < count; ++i) {
    if (i >= std::ssize(*entries)) throw core::IndexError("list index out of range");
    const core::Value& entry = (*entries)[static_cast<std::size_t>(i)];
    const core::Value& props = item(entry, "properties");
    auto material = ToSimpleMaterial(item(props, "composition"), T);
    auto layer = ToLayer(item(props, "width"), material, item(entry, "label"));
    // The layer already holds this same material object, so the field is visible through it too.
    // The value is the text True, not a boolean.
    material->set_attr("strained", "True");
    list->items.emplace_back(layer);
  }
  auto s = std::make_shared<Structure>(core::Value(list));
  // The substrate is stored as an attribute and not as an element, so it counts neither in size()
  // nor in width().
  s->set_attr("substrate", ToSimpleMaterial(item(device, "substrate"), T, true));
  return s;
}

// ------------------------------------------------------------ namespace

void add_structure_names(core::OrderedMap<core::Value>& names) {
  using core::Param;
  using core::Value;
  // Registers one callable. Its body reads arguments by position in the order of params, so
  // reordering a parameter list means renumbering the body as well.
  auto add = [&names](const std::string& name, std::vector<Param> params, bool any_keywords,
                      std::function<Value(core::BoundArgs&)> body) {
    core::Signature sig;
    sig.params = std::move(params);
    sig.any_keywords = any_keywords;
    names.set(name, std::make_shared<core::Function>(name, sig, std::move(body)));
  };
  // A missing default marks a parameter as required, which differs from a default of none as used
  // with opt.
  auto req = [](const char* n) { return Param{n, std::nullopt, false}; };
  auto opt = [](const char* n, Value v) { return Param{n, std::move(v), false}; };

  add("Structure", {opt("elements", Value())}, true,
      [](core::BoundArgs& a) -> Value { return std::make_shared<Structure>(a[0], a.extra_keywords); });
  add("BulkLayer", {req("width"), req("material")}, true,
      [](core::BoundArgs& a) -> Value { return std::make_shared<BulkLayer>(a[0], a[1], a.extra_keywords); });
  add("Roughness", {req("stdev")}, false,
      [](core::BoundArgs& a) -> Value { return std::make_shared<Roughness>(a[0]); });
  // Omitted layers arrive as none, which the constructor would reject with a type error, so the
  // body has to replace them first.
  add("Interface",
      {req("method"), opt("layers", Value()), opt("texture", Value()), opt("prof_layers", Value()),
       opt("coherent", true)},
      true, [](core::BoundArgs& a) -> Value {
        // A fresh empty list per call when no layers are given.
        Value layers = a[1].is_none() ? Value(core::make_list()) : a[1];
        return std::make_shared<Interface>(a[0], layers, a[2], a[3], a[4].truthy(), a.extra_keywords);
      });
  add("Layer", {req("width"), req("material"), opt("role", Value()), opt("geometry", Value())}, true,
      [](core::BoundArgs& a) -> Value { return std::make_shared<Layer>(a[0], a[1], a[2], a[3], a.extra_keywords); });
  add("Texture", {req("texture")}, false, [](core::BoundArgs& a) -> Value { return std::make_shared<Texture>(a[0]); });
  add("RTgroup", {req("textures"), opt("materials", Value()), opt("widths", Value())}, false,
      [](core::BoundArgs& a) -> Value {
        // Omitted materials and widths become new empty lists, matching the C++ defaults, so two
        // groups do not share one.
        return std::make_shared<RTgroup>(a[0], a[1].is_none() ? Value(core::make_list()) : a[1],
                                         a[2].is_none() ? Value(core::make_list()) : a[2]);
      });
  add("InLineComposition", {req("layer")}, false,
      [](core::BoundArgs& a) -> Value { return InLineComposition(a[0]); });
  add("TesmarMaterialToStr", {req("material")}, false,
      [](core::BoundArgs& a) -> Value { return TesmarMaterialToStr(a[0]); });
  add("ToSimpleMaterial", {req("composition"), req("temperature"), opt("execute", false)}, true,
      [](core::BoundArgs& a) -> Value { return ToSimpleMaterial(a[0], a[1], a[2].truthy(), a.extra_keywords); });
  add("ToLayer", {req("width"), req("material"), req("role")}, false,
      [](core::BoundArgs& a) -> Value { return ToLayer(a[0], a[1], a[2]); });
  add("ToStructure", {req("device")}, false, [](core::BoundArgs& a) -> Value { return ToStructure(a[0]); });
}

}  // namespace lumivar
