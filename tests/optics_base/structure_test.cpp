/*
 * Checks how materials, layers, interfaces and structures fit together, first as C++ objects, then
 * through the name table, then through the converters from nested dictionaries. A material goes
 * into a layer, layers into an interface, and interfaces and bulk layers into a structure. Keyword
 * fields are set before the fixed fields, so a keyword with the name of a fixed field loses its
 * value. Lengths are in metres, except for raw interface entries and printed text, which use
 * nanometres.
 */
#include <gtest/gtest.h>

#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/textures/standard_rt_textures.hpp"
#include "lumivar_lite/utilities.hpp"

using core::Value;
using namespace lumivar;

namespace {
// Such a material has a name but no n or k table. That is enough here, because the tests only
// print it, read attributes or compare identity.
std::shared_ptr<SimpleMaterial> material(const char* name) {
  auto m = std::make_shared<SimpleMaterial>();
  m->set_attr("name", name);
  return m;
}

// Stands for a material of a class the library does not define. The converter can work only with
// its text form and its attributes.
class OutsideMaterial : public core::Object {
 public:
  explicit OutsideMaterial(std::string text) : text_(std::move(text)) {}
  const core::ClassInfo& class_info() const override {
    // The static local is built once, on the first call, and lives until the program ends, so the
    // returned reference stays valid.
    static const core::ClassInfo info = [] {
      core::ClassInfo c;
      c.module_path = "tests";
      c.qualname = "OutsideMaterial";
      c.keyword_attributes = true;
      return c;
    }();
    return info;
  }
  std::string repr() const override { return text_; }

 private:
  std::string text_;
};
}  // namespace

TEST(Layer, TextFormTable) {
  struct Case { double nm; Value role; const char* expected; };
  // Three significant digits are kept, and a whole number below 100 gains ".0". From 100 on the
  // exponent form is used. 99.96 rounds up to 100 and therefore prints as 1e+02 too.
  const Case cases[] = {
      {75, Value(), "<layer 75.0nm <SimpleMaterial SiN>>"},
      {12.34, Value(), "<layer 12.3nm <SimpleMaterial SiN>>"},
      {100, Value(), "<layer 1e+02nm <SimpleMaterial SiN>>"},
      {1500, Value(), "<layer 1.5e+03nm <SimpleMaterial SiN>>"},
      {99.96, Value(), "<layer 1e+02nm <SimpleMaterial SiN>>"},
      {0.5, Value("ARC"), "<ARC layer 0.5nm <SimpleMaterial SiN>>"},
      {5, Value(""), "<layer 5.0nm <SimpleMaterial SiN>>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Layer(c.nm * 1e-9, material("SiN"), c.role).repr(), c.expected);
  // Small numbers keep the plain form down to 1e-4 and switch to an exponent below it.
  EXPECT_EQ(format_three_digits(0.0001234), "0.000123");
  EXPECT_EQ(format_three_digits(0.00001234), "1.23e-05");
  EXPECT_EQ(format_three_digits(0), "0.0");
}

TEST(Interface, FieldsMethodCheckAndKeywords) {
  auto a = std::make_shared<Layer>(75e-9, material("SiN"));
  auto b = std::make_shared<Layer>(Value(10e-9), material("Al2O3"));
  Keywords kw;
  // Both keywords are placed right after "method", ahead of the other fields. width_differentials
  // is also a fixed field: it keeps this early place, but its value [1] is then overwritten by the
  // empty default.
  kw.set("name", "front");
  kw.set("width_differentials", core::make_list({Value(1)}));
  Interface i(Value("TMM"), core::make_list({Value(a), Value(b)}), Value(), Value(), true, kw);
  std::vector<std::string> order;
  for (const auto& [k, v] : i.fields()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"method", "name", "width_differentials", "layers", "texture",
                                             "prof_layers", "materials", "widths", "n_depths",
                                             "nk_parameter_differentials", "coherent"}));
  EXPECT_EQ(i.widths(), (std::vector<double>{75e-9, 10e-9}));
  // The interface refers to the layer's own material object, so a change to that material is seen
  // from both.
  EXPECT_TRUE(i.materials()[1].same_as(b->material()));
  EXPECT_TRUE(i.get_attr("width_differentials").as_list()->items.empty());  // the default wins
  EXPECT_TRUE(i.coherent());
  EXPECT_FALSE(i.texture().has_value());
  EXPECT_EQ(i.get_attr("name").as_str(), "front");

  // Raw entries: thickness in nm, then the n and k items.
  Interface raw(Value("RT_TMM"), core::make_list({Value(core::make_list({Value(50), Value("n"), Value("k"), Value(9)}))}));
  EXPECT_DOUBLE_EQ(raw.widths().at(0), 50e-9);
  // Items 1 and 2 of the raw entry, the n and k parts, together form the material. The fourth
  // item, 9, does not show up in it.
  EXPECT_EQ(core::repr(raw.materials().at(0)), "['n', 'k']");

  try {
    Interface(Value("FDTD"));
    ADD_FAILURE();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown method FDTD. Please use one of the following: ['RT_Fresnel', 'RT_TMM', "
                 "'RT_analytical_TMM', 'RCWA', 'TMM', 'Mirror', 'Lambertian'].");
  }
  // A texture is kept as the list of two surfaces.
  Interface t(Value("RT_analytical_TMM"), core::make_list(), regular_pyramids().to_value());
  // The accessor gives the surfaces back as a typed pair. A regular pyramid has four faces, hence
  // the size of 4.
  EXPECT_EQ(t.texture()->front->size(), 4);
}

TEST(Structure, FieldsAppendAndWidths) {
  auto air = material("Air");
  auto front = std::make_shared<Interface>(Value("TMM"));
  auto bulk = std::make_shared<BulkLayer>(Value(200e-6), material("Si"));
  auto rear = std::make_shared<Interface>(Value("TMM"));
  Keywords kw;
  kw.set("incidence", air);
  kw.set("transmission", air);
  kw.set("RAT1st", 5);
  Structure s(Value(core::make_list({Value(front), Value(bulk), Value(rear)})), kw);
  // Without given labels, the structure makes one None per item, which keeps labels and items
  // equally long.
  EXPECT_EQ(core::repr(s.get_attr("labels")), "[None, None, None]");
  EXPECT_TRUE(s.get_attr("RAT1st").is_none());  // fixed fields overwrite keywords
  EXPECT_TRUE(s.get_attr("bulkIndices").as_list()->items.empty());
  EXPECT_TRUE(s.get_attr("incidence").same_as(Value(air)));
  // Negative positions count from the end, so -1 is the rear interface. Position 3 is one past the
  // last of three items and throws.
  EXPECT_TRUE(s.at(-1).same_as(Value(rear)));
  EXPECT_THROW(s.at(3), core::IndexError);

  Keywords onset;
  onset.set("light_trapping_onset_wavelength", 900e-9);
  // This name does not clash with a fixed field, so the keyword value survives.
  EXPECT_DOUBLE_EQ(Structure(Value(), onset).get_attr("light_trapping_onset_wavelength").as_double(), 900e-9);

  // Widths of layer lists and labels.
  Structure layers;
  // The repeat count of 2 adds two 10 nm layers, both labelled "x". With the unlabelled 20 nm
  // layer that makes 3 items and 40 nm in total.
  layers.append(std::make_shared<Layer>(Value(10e-9), material("A")), Value("x"), 2);
  layers.append_multiple(Value(core::make_list({Value(std::make_shared<Layer>(Value(20e-9), material("B")))})));
  EXPECT_EQ(layers.size(), 3u);
  EXPECT_NEAR(layers.width(), 40e-9, 1e-20);
  const auto rel = layers.relative_widths();
  // Layers with the same label are summed: "x" has (10 + 10) / 40 = 0.5. The unlabelled layer is
  // found under None with 20 / 40 = 0.5.
  EXPECT_DOUBLE_EQ(rel->at(Value("x")).as_double(), 0.5);
  EXPECT_DOUBLE_EQ(rel->at(Value()).as_double(), 0.5);
  EXPECT_EQ(layers.repr().substr(0, 18), "<Structure object\n");
  EXPECT_NE(layers.repr().find("\n  <layer 10.0nm <SimpleMaterial A>> x\n"), std::string::npos);
  EXPECT_TRUE(layers.repr().ends_with("\n  <layer 20.0nm <SimpleMaterial B>> >")) << layers.repr();

  // append_multiple refusals leave the structure unchanged.
  try {
    // A tuple is refused although it is a sequence too.
    layers.append_multiple(Value(core::make_tuple({Value(1)})));
    ADD_FAILURE();
  } catch (const core::AssertionError& e) {
    EXPECT_STREQ(e.what(), "`append_multiple` only accepts lists for the first argument.");
  }
  try {
    layers.append_multiple(Value(core::make_list({Value(1), Value(2)})), Value(core::make_list({Value("a")})));
    ADD_FAILURE();
  } catch (const core::AssertionError& e) {
    // rfind with start position 0 tests for a prefix, so only the start of the message is fixed.
    EXPECT_EQ(std::string(e.what()).rfind("When using `layer_labels` keyword a label must be specified for each layer added", 0), 0u);
  }
  // Items and labels are both counted, since adding to one list before the refusal would leave
  // them out of step.
  EXPECT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers.labels()->items.size(), 3u);
  EXPECT_THROW(s.width(), core::AttributeError);  // an interface has no width
}

TEST(Structure, ReachableByNameThroughTheNamespace) {
  core::OrderedMap<Value> names;
  add_structure_names(names);
  add_material_names(names);
  add_texture_names(names);
  // Calls a registered function the way a script would, with positional and keyword arguments. The
  // result of find is dereferenced at once, so the name has to be in the table.
  auto call = [&](const char* name, std::vector<Value> pos, std::vector<std::pair<std::string, Value>> kw = {}) {
    core::CallArgs args;
    args.positional = std::move(pos);
    for (auto& [k, v] : kw) args.keywords.set(k, v);
    return names.find(name)->as_function()->call(args);
  };
  Value si = call("SimpleMaterial", {});
  si.as_object()->set_attr("name", "Si");
  Value bulk = call("BulkLayer", {Value(1e-4), si}, {{"name", Value("spacer")}});
  EXPECT_EQ(bulk.as_object()->get_attr("name").as_str(), "spacer");
  Value tex = call("planar_surface", {}, {{"name", Value("glass")}});
  Value iface = call("Interface", {Value("TMM")}, {{"texture", tex}, {"name", Value("int")}});
  EXPECT_TRUE(iface.as_object()->get_attr("layers").as_list()->items.empty());
  Value sc = call("Structure", {Value(core::make_list({iface, bulk}))}, {{"incidence", si}, {"transmission", si}});
  core::CallArgs none;
  // The first item is an interface, so asking for the total width fails here just as it does
  // through the C++ class.
  EXPECT_THROW(sc.as_object()->call_method("width", none), core::AttributeError);
  core::CallArgs app;
  app.positional = {bulk};
  app.keywords.set("repeats", 2);
  sc.as_object()->call_method("append", app);
  // Two items at the start and two more from repeats = 2 make 4.
  EXPECT_EQ(sc.object_as<Structure>()->size(), 4u);
}

TEST(Converters, DeviceMapToStructure) {
  // Builds one layer entry with the composition nested inside its properties. A null element
  // leaves out both the element and the fraction, which describes a plain compound.
  auto comp = [](const char* mat, const char* el, Value frac) {
    auto c = core::make_dict();
    c->set("material", mat);
    if (el) {
      c->set("element", el);
      c->set("fraction", frac);
    }
    auto props = core::make_dict();
    props->set("composition", c);
    props->set("width", 1e-7);
    auto layer = core::make_dict();
    layer->set("properties", props);
    layer->set("label", "window");
    return layer;
  };
  // The fraction goes directly after its element: "AlGaAs" with Al and 0.3 becomes "Al0.3GaAs".
  EXPECT_EQ(InLineComposition(Value(comp("AlGaAs", "Al", Value(0.3)))), "Al0.3GaAs");
  EXPECT_EQ(InLineComposition(Value(comp("GaAs", nullptr, Value()))), "GaAs");

  auto device = core::make_dict();
  device->set("numlayers", 1);
  device->set("layers", core::make_list({Value(comp("GaAs", nullptr, Value()))}));
  device->set("T", 300);
  device->set("substrate", "GaAs");
  auto s = ToStructure(Value(device));
  ASSERT_EQ(s->size(), 1u);
  auto layer = s->at(0).object_as<Layer>();
  ASSERT_TRUE(layer);
  EXPECT_DOUBLE_EQ(layer->width(), 1e-7);
  // The layer's label in the dictionary becomes the role of the Layer object.
  EXPECT_EQ(layer->role().as_str(), "window");
  // The flag is stored as the text "True", not as a boolean, so it is read as a string.
  EXPECT_EQ(layer->material().as_object()->get_attr("strained").as_str(), "True");
  // The device temperature T is passed on to the substrate material.
  EXPECT_EQ(s->get_attr("substrate").as_object()->get_attr("temperature").as_int(), 300);
  // The number of layers comes from this entry and not from the list's length. Claiming 2 with one
  // layer present runs past the end and throws.
  device->set("numlayers", 2);
  EXPECT_THROW(ToStructure(Value(device)), core::IndexError);

  // A material of the outside library, known only by its text form.
  auto alloy = std::make_shared<OutsideMaterial>("<'AlGaAs' material Al=0.3 T=300>");
  alloy->set_attr("composition", "Al0.3");
  // The name AlGaAs appears only between the quotes of the text form. The element and fraction
  // come out as separate entries, with the fraction as a number.
  EXPECT_EQ(core::repr(Value(TesmarMaterialToStr(Value(alloy)))),
            "{'material': 'AlGaAs', 'element': 'Al', 'fraction': 0.3}");
  auto plain = std::make_shared<OutsideMaterial>("<'GaAs' material>");
  plain->set_attr("composition", "");
  EXPECT_EQ(core::repr(Value(TesmarMaterialToStr(Value(plain)))), "{'material': 'GaAs'}");
}
