// Measurement records: construction, conditions, orientation of I-V tables,
// key parameters, unit errors, residuals and the measurement files.
#include <cmath>
#include <limits>

#include "Quarnel/device_analysis.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "measurement_fixture.hpp"

namespace {

using namespace measurement_test;
using core::Value;
using quarnel::Measurement;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST_F(MeasurementTest, ConstructionNeedsAFileOrConditionsWithDataOrKeyParameters) {
  const std::string message =
      "Measurement must be initialized with either measurement_condition + measurement_data, or a json file to "
      "read from";
  auto conditions = core::make_dict();
  conditions->set(Value("temperature"), 25);
  struct Case {
    const char* what;
    Measurement::Args args;
  };
  // The first case stays empty and the other two each receive one half of the required pair below,
  // so neither half is accepted alone.
  std::vector<Case> cases{{"nothing", {}}, {"conditions only", {}}, {"data only", {}}};
  cases[1].args.measurement_condition = Value(conditions);
  cases[2].args.measurement_data = light_curve();
  for (const auto& c : cases) {
    try {
      Measurement::create(c.args);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const core::NotImplementedError& e) {
      EXPECT_EQ(e.what(), message) << c.what;
    }
  }
  // An I-V record without a curve falls through to the same failure.
  EXPECT_THROW(quarnel::Light_IV_measurement::create(light_args(Value())), core::NotImplementedError);

  // Conditions with given key parameters need no data.
  auto kp = core::make_dict();
  // The dictionary of key parameters is empty but present, and its presence is what lets
  // construction succeed. The record then starts without simulated data, tag or weights.
  Measurement::Args ok;
  ok.measurement_condition = Value(conditions);
  ok.key_parameters = Value(kp);
  auto m = Measurement::create(ok);
  EXPECT_FALSE(m->has_simulated_data());
  EXPECT_TRUE(m->tag().is_none());
  EXPECT_EQ(m->fit_weight()->size(), 0u);
}

TEST_F(MeasurementTest, OrientationRuleGivesOneRecordForEveryLayout) {
  // (voltage, current) pairs with the current positive where the device generates.
  const Value pairs = table({{-0.1, 0.04}, {0.0, 0.04}, {0.3, 0.039}, {0.6, 0.03}, {0.65, 0.015}, {0.7, -0.005}});
  const Value rows_positive = table({{-0.1, 0.0, 0.3, 0.6, 0.65, 0.7}, {0.04, 0.04, 0.039, 0.03, 0.015, -0.005}});
  const core::NDArray expected = *light_curve().as_array();
  // The three layouts differ in orientation, sign or both, and must end as the same two rows:
  // voltages, then currents that are negative where the device generates. The values are compared
  // exactly, since transposing and negating lose no precision.
  for (const Value& given : {pairs, rows_positive, light_curve()}) {
    auto m = quarnel::Light_IV_measurement::create(light_args(given));
    const core::NDArray data = m->measurement_data();
    ASSERT_EQ(data.shape(), expected.shape());
    EXPECT_EQ(data.f64(), expected.f64());
    EXPECT_DOUBLE_EQ(number(*m->key_parameters(), "Voc"), quarnel::get_Voc(expected));
    // The key parameter is positive although the stored current at 0 V is -0.04.
    EXPECT_DOUBLE_EQ(number(*m->key_parameters(), "Isc"), 0.04);
    EXPECT_DOUBLE_EQ(number(*m->key_parameters(), "Pmax"), quarnel::get_Pmax(expected));
  }
  // A 2 x 2 table counts as two (voltage, current) points and is transposed.
  const core::NDArray two = quarnel::normalize_IV_table(table({{0.0, -0.04}, {0.7, 0.01}}));
  // The shape cannot tell points from rows at this size. The points (0, -0.04) and (0.7, 0.01)
  // become the rows 0, 0.7 and -0.04, 0.01; a two-point curve already given as rows would be
  // turned round as well.
  EXPECT_EQ(two.f64(), (std::vector<double>{0.0, 0.7, -0.04, 0.01}));
  EXPECT_THROW(quarnel::normalize_IV_table(Value(core::make_list({Value(1.0), Value(2.0)}))), core::Error);
}

TEST_F(MeasurementTest, ConditionsKeepTheirOrderAndExtrasReplaceInPlace) {
  auto args = light_args();
  args.temperature = 30;
  // The extra temperature replaces the 30 set above at its existing place, while the unknown key
  // goes to the end. So spectrum comes last although it was added first, and 27.5 is the value
  // that counts.
  args.measurement_cond_kwargs.set("spectrum", "blue");
  args.measurement_cond_kwargs.set("temperature", 27.5);
  args.IL = 0.04;
  auto light = quarnel::Light_IV_measurement::create(args);
  EXPECT_EQ(condition_names(*light), (std::vector<std::string>{"Suns", "IL", "JL", "temperature", "spectrum"}));
  EXPECT_EQ(light->condition("temperature")->as_double(), 27.5);
  // A light current that was not given is still listed, with None as its value, so the order of
  // the conditions does not depend on which ones the caller filled in.
  EXPECT_TRUE(light->condition("JL")->is_none());

  // A dark record puts the lowest voltage of the oriented table first.
  auto dark_args = light_args(
      table({{-0.05, 0.0, 0.1, 0.2, 0.3, 0.4, 0.5}, {0.00005, 0.0, -0.0001, -0.0003, -0.0006, -0.002, -0.01}}), 0.0);
  auto dark = quarnel::Dark_IV_measurement::create(dark_args);
  EXPECT_EQ(condition_names(*dark),
            (std::vector<std::string>{"base_point", "Suns", "IL", "JL", "temperature"}));
  EXPECT_EQ(dark->condition("base_point")->as_double(), -0.05);
  // The current fell with the voltage, so it was negated.
  EXPECT_EQ(row(dark->measurement_data(), 1).back(), 0.01);

  // Suns-Voc conditions have no Suns, IL or JL entries, because the illumination varies from point
  // to point and belongs to the data rows.
  quarnel::SunsVocMeasurementArgs sv;
  sv.Suns_Isc_Voc_curve = table({{0.6}, {1.0}, {kNaN}});
  sv.measurement_cond_kwargs.set("spectrum", "white");
  auto suns_voc = quarnel::Suns_Voc_measurement::create(sv);
  EXPECT_EQ(condition_names(*suns_voc), (std::vector<std::string>{"temperature", "spectrum"}));
}

TEST_F(MeasurementTest, SunsVocRowLabelsFollowTheRowCount) {
  struct Case {
    std::size_t rows;
    std::vector<std::string> labels;
  };
  // After the voltage row come the Suns rows of the subcells, then their current rows, so the
  // number of subcells is (rows - 1) / 2 rounded down. Five rows give two subcells; four give one,
  // and the fourth row gets no label.
  const std::vector<Case> cases{
      {1, {"Voc(V)"}},
      {3, {"Voc(V)", "subcell 0 Suns", "subcell 0 IL(A)"}},
      {4, {"Voc(V)", "subcell 0 Suns", "subcell 0 IL(A)"}},
      {5, {"Voc(V)", "subcell 0 Suns", "subcell 1 Suns", "subcell 0 IL(A)", "subcell 1 IL(A)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<double>> rows(c.rows, std::vector<double>{0.6, 0.65});
    quarnel::SunsVocMeasurementArgs a;
    a.Suns_Isc_Voc_curve = table(rows);
    auto m = quarnel::Suns_Voc_measurement::create(a);
    EXPECT_EQ(m->data_rows(), c.labels) << c.rows << " rows";
    // Here Voc is an array with one value per point, taken from the first row, and not a single
    // number as in a light I-V record.
    EXPECT_EQ(m->key_parameters()->at(Value("Voc")).as_array()->f64(), (std::vector<double>{0.6, 0.65}));
  }
  quarnel::SunsVocMeasurementArgs empty;
  empty.Suns_Isc_Voc_curve = Value(core::make_list());
  EXPECT_THROW(quarnel::Suns_Voc_measurement::create(empty), core::ValueError);
}

TEST_F(MeasurementTest, UnitErrorsOfNumbersAndArrays) {
  auto conditions = core::make_dict();
  auto kp = core::make_dict();
  kp->set(Value("Voc"), 0.7);
  kp->set(Value("Isc"), -0.04);
  kp->set(Value("Pmax"), 0.0);
  // No curve is passed, so the record has to take its key parameters from the dictionary.
  auto args = light_args(Value());
  args.key_parameters = Value(kp);
  auto m = quarnel::Light_IV_measurement::create(args);
  // The default unit error is a thousandth of the magnitude: 0.7 gives 0.0007 and -0.04 gives
  // 0.00004, without the sign. A value of zero gives an error of zero.
  EXPECT_DOUBLE_EQ(number(*m->unit_errors(), "Voc"), 0.7 / 1000);
  EXPECT_DOUBLE_EQ(number(*m->unit_errors(), "Isc"), 0.04 / 1000);
  EXPECT_EQ(number(*m->unit_errors(), "Pmax"), 0.0);
  m->set_unit_error("Pmax", -3.0);  // a given value is stored unchanged
  EXPECT_EQ(number(*m->unit_errors(), "Pmax"), -3.0);
  // A unit error can be set just for a key parameter the record has.
  EXPECT_THROW(m->set_unit_error("Rs"), core::KeyError);

  // 40 values of mean magnitude 0.7 (signs mixed).
  std::vector<double> vocs(40);
  // Even entries are positive and odd ones negative, the first 20 of magnitude 0.8 and the rest
  // 0.6. The signed mean is zero, so only a mean of magnitudes gives 0.7.
  for (std::size_t i = 0; i < 40; ++i) vocs[i] = (i % 2 ? -1 : 1) * (0.7 + (i < 20 ? 0.1 : -0.1));
  quarnel::SunsVocMeasurementArgs sv;
  sv.Suns_Isc_Voc_curve = table({vocs, std::vector<double>(40, 1.0), std::vector<double>(40, kNaN)});
  auto s = quarnel::Suns_Voc_measurement::create(sv);
  // Arrays get an extra factor of sqrt(n): 0.7 x 6.32 / 1000 = 0.0044. If all n points are off by
  // a thousandth of the mean magnitude, their squared residuals add up to 1, the same as for a
  // single number, so long curves do not outweigh scalars in a fit.
  EXPECT_NEAR(number(*s->unit_errors(), "Voc"), 0.7 * std::sqrt(40.0) / 1000, 1e-15);

  // Key parameters given without every key break the invariant: refused.
  auto partial = core::make_dict();
  // Isc and Pmax are missing. The error comes at construction, so no record exists with keys that
  // have no value.
  partial->set(Value("Voc"), 0.7);
  args.key_parameters = Value(partial);
  EXPECT_THROW(quarnel::Light_IV_measurement::create(args), core::KeyError);
}

TEST_F(MeasurementTest, DarkRecordDerivesShuntAndBiasWithTheBiasErrorFloor) {
  // A pure 1000 ohm shunt from 0 V: slope 0.001 A/V, no current at the base point.
  std::vector<double> V, I;
  // Voltages run from 0 to 0.6 V in steps of 0.05. Above 0.4 V an extra 1 mA per step imitates the
  // diode turning on, so the expected slope comes out only if the shunt is taken from the
  // low-voltage part.
  for (int k = 0; k <= 12; ++k) {
    V.push_back(0.05 * k);
    I.push_back(0.05 * k / 1000 + (k > 8 ? 1e-3 * (k - 8) : 0.0));
  }
  auto dark = quarnel::Dark_IV_measurement::create(light_args(table({V, I}), 0.0));
  // The shunt conductance is stored as a base-10 logarithm: 0.001 A/V becomes -3.
  EXPECT_NEAR(number(*dark->key_parameters(), "log_shunt_cond"), -3.0, 1e-12);
  EXPECT_EQ(number(*dark->key_parameters(), "I_bias"), 0.0);
  // A thousandth of a zero bias current would be a zero error and make the residual undefined, so
  // the error does not go below 1e-5. The logarithm follows the usual rule: 3 / 1000 = 0.003.
  EXPECT_NEAR(number(*dark->unit_errors(), "I_bias"), 1e-5, 1e-18);
  EXPECT_NEAR(number(*dark->unit_errors(), "log_shunt_cond"), 0.003, 1e-15);
  EXPECT_EQ(dark->keys(), (std::vector<std::string>{"log_shunt_cond", "I_bias"}));
}

// A record with given key parameters and a hand-set simulation, for residuals.
std::shared_ptr<quarnel::Light_IV_measurement> record_with(double Voc, double Isc, double Pmax) {
  // Giving the key parameters directly keeps the residual tests free of curve analysis, so their
  // expected numbers follow from these three values alone.
  auto kp = core::make_dict();
  kp->set(Value("Voc"), Voc);
  kp->set(Value("Isc"), Isc);
  kp->set(Value("Pmax"), Pmax);
  auto args = light_args(Value());
  args.key_parameters = Value(kp);
  return quarnel::Light_IV_measurement::create(args);
}

TEST_F(MeasurementTest, ResidualVectorsWeightsAndMissingSides) {
  auto m = record_with(0.7, 0.04, 0.02);
  m->fit_weight()->set(Value("Isc"), 2.0);
  // This is a reference to the record's own dictionary, so the values set through it below reach
  // the record directly.
  auto& sim = *m->simulated_key_parameters();
  sim.set(Value("Voc"), 0.69);
  sim.set(Value("Isc"), 0.041);
  sim.set(Value("Pmax"), 0.02);
  // Each residual is (measured - simulated) / unit error x weight, in the order Voc, Isc, Pmax.
  // Voc gives 0.01 / 0.0007 = 14.3, and Isc gives -0.001 / 0.00004 x 2 = -50, where a missing
  // weight counts as 1.
  const std::vector<double> error = m->get_error_vector();
  ASSERT_EQ(error.size(), 3u);
  EXPECT_NEAR(error[0], 0.01 / 0.0007, 1e-9);
  EXPECT_NEAR(error[1], -0.001 / 0.00004 * 2, 1e-9);
  EXPECT_EQ(error[2], 0.0);

  // Before any baseline the baseline vector has no side holding the keys; the
  // differential vector counts the empty baseline as zero.
  EXPECT_THROW(m->get_baseline_vector(), core::KeyError);
  EXPECT_NEAR(m->get_differential_vector()[0], 0.69 / 0.0007, 1e-9);
  // Copies the present simulation as the baseline. Later changes to the simulated values then show
  // up in the differential vector alone.
  m->set_simulation_baseline();
  // With nothing on the other side, the vector is the baseline itself in units of the error: 0.041
  // / 0.00004 x 2 = 2050.
  EXPECT_NEAR(m->get_baseline_vector()[1], 0.041 / 0.00004 * 2, 1e-9);
  // A key missing on one side counts as zero there, so Voc falls back to 0.69 / 0.0007 while Isc,
  // equal on both sides, gives zero. Pmax moves by 0.01 / 0.00002 = 500.
  m->simulated_key_parameters_baseline()->erase(Value("Voc"));
  sim.set(Value("Pmax"), 0.03);  // later simulations do not touch the baseline copy
  const std::vector<double> diff = m->get_differential_vector();
  EXPECT_NEAR(diff[0], 0.69 / 0.0007, 1e-9);
  EXPECT_EQ(diff[1], 0.0);
  EXPECT_NEAR(diff[2], 0.01 / 0.00002, 1e-6);

  // A key on neither side.
  core::Dict empty;
  // Zero stands in for a missing value only if the other side has the key. With both sides empty
  // there is nothing to compare, and that is an error, not a zero residual.
  EXPECT_THROW(m->get_diff_vector(empty, &empty), core::KeyError);

  // Arrays: element by element, a one-element side broadcasts, other sizes fail.
  quarnel::SunsVocMeasurementArgs sv;
  sv.Suns_Isc_Voc_curve = table({{0.6, 0.65, 0.7}, {0.1, 1.0, 10.0}, {kNaN, kNaN, kNaN}});
  auto s = quarnel::Suns_Voc_measurement::create(sv);
  auto& ssim = *s->simulated_key_parameters();
  ssim.set(Value("Voc"), std::make_shared<core::NDArray>(core::NDArray(std::vector<double>{0.6, 0.64, 0.72})));
  // The mean voltage is 0.65, so the unit error is 0.65 x sqrt(3) / 1000 = 0.00113 and the second
  // residual is about 8.9.
  const double ue = number(*s->unit_errors(), "Voc");
  const std::vector<double> sv_error = s->get_error_vector();
  ASSERT_EQ(sv_error.size(), 3u);
  EXPECT_EQ(sv_error[0], 0.0);
  EXPECT_NEAR(sv_error[1], 0.01 / ue, 1e-9);
  // A single simulated number is compared with each of the three measured voltages, so the vector
  // keeps its length. Two values cannot be matched to three and are refused.
  ssim.set(Value("Voc"), 0.6);
  EXPECT_EQ(s->get_error_vector().size(), 3u);
  ssim.set(Value("Voc"), std::make_shared<core::NDArray>(core::NDArray(std::vector<double>{0.6, 0.64})));
  EXPECT_THROW(s->get_error_vector(), core::ValueError);
}

TEST_F(MeasurementTest, NaNInAResidualPrintsDiagnosticsAndFailsWithoutMessage) {
  auto m = record_with(0.7, 0.04, 0.02);
  // Voc and Pmax have no simulated value, which is allowed and counts as zero; the NaN in Isc is
  // what stops the calculation.
  m->simulated_key_parameters()->set(Value("Isc"), kNaN);
  testing::internal::CaptureStdout();
  try {
    m->get_error_vector();
    ADD_FAILURE() << "no failure";
  } catch (const core::ValueError& e) {
    // The exception carries no text, so the printed output is the only place where the cause can
    // be seen.
    EXPECT_STREQ(e.what(), "");
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // The layout is checked in full: class name, measured key parameters in dictionary notation,
  // then None, each on its own line.
  EXPECT_EQ(out, "Light_IV_measurement\n{'Voc': 0.7, 'Isc': 0.04, 'Pmax': 0.02}\nNone\n");
  // An infinite measured value against a missing side gives inf * 0: NaN as well.
  auto inf = record_with(std::numeric_limits<double>::infinity(), 0.04, 0.02);
  testing::internal::CaptureStdout();
  EXPECT_THROW(inf->get_diff_vector(*inf->key_parameters()), core::ValueError);
  // Ends the capture and drops its text. Without this call the output of later tests would stay
  // captured.
  testing::internal::GetCapturedStdout();
}

// ------------------------------------------------------------------ files

TEST_F(MeasurementTest, FilesRoundTripByteForByte) {
  TempFolder tmp;
  // Pairs a stored file with the class that reads it, since I-V and Suns-Voc records take
  // different argument types.
  struct Case {
    const char* file;
    std::function<quarnel::MeasurementPtr(const std::string&)> read;
  };
  const std::vector<Case> cases{
      {"light_iv.json",
       [](const std::string& p) {
         quarnel::IVMeasurementArgs a;
         a.json_filepath = p;
         return quarnel::Light_IV_measurement::create(a);
       }},
      {"dark_iv.json",
       [](const std::string& p) {
         quarnel::IVMeasurementArgs a;
         a.json_filepath = p;
         return quarnel::Dark_IV_measurement::create(a);
       }},
      {"suns_voc.json",
       [](const std::string& p) {
         quarnel::SunsVocMeasurementArgs a;
         a.json_filepath = p;
         return quarnel::Suns_Voc_measurement::create(a);
       }},
  };
  for (const auto& c : cases) {
    const std::string source = kDataDir + "/" + c.file;
    auto m = c.read(source);
    // The record remembers the path it was read from.
    EXPECT_EQ(m->aux()->at(Value("filepath")).as_str(), source);
    const std::string written = tmp.file(c.file);
    m->write_file(written);
    // Comparing bytes covers key order, number formatting and white space as well as values. A
    // change in any of these in the writer shows up here, even if the file would still load to the
    // same record.
    EXPECT_EQ(read_file(written), read_file(source)) << c.file;
  }
}

TEST_F(MeasurementTest, FileIsReadExactlyAsStored) {
  TempFolder tmp;
  // Pairs orientation would be transposed and a falling current negated when
  // built from arrays; a file keeps both as they are.
  tmp.write("falling.json", R"({"measurement_type": "Light_IV_measurement",
    "measurement_condition": {"Suns": 1.0, "temperature": 25},
    "experimental_data": [{"row_name": "x", "data": [0.0, 0.3, 0.7]},
                          {"row_name": "y", "data": [-0.04, -0.03, 0.01]}]})");
  quarnel::IVMeasurementArgs a;
  a.json_filepath = tmp.file("falling.json");
  // The differing value makes the rule visible: the file's 1.0 has to win over this 0.5.
  a.Suns = 0.5;  // ignored with a file
  auto m = quarnel::Light_IV_measurement::create(a);
  EXPECT_EQ(row(m->measurement_data(), 1), (std::vector<double>{-0.04, -0.03, 0.01}));
  // Conditions come from the file alone. IL and JL, which a record built from arrays lists as
  // None, are not added.
  EXPECT_EQ(condition_names(*m), (std::vector<std::string>{"Suns", "temperature"}));
  EXPECT_EQ(m->condition("Suns")->as_double(), 1.0);
  EXPECT_TRUE(m->tag().is_none());
}

TEST_F(MeasurementTest, WritingBothBlocksAndReadingBack) {
  TempFolder tmp;
  auto args = light_args();
  args.measurement_cond_kwargs.set("spectrum", "white");
  auto m = quarnel::Light_IV_measurement::create(args);
  m->set_tag("do_not_fit");
  m->fit_weight()->set(Value("Pmax"), 3);
  // These numbers differ from the measured curve, so mixing up the two blocks in writing or
  // reading would be noticed.
  const core::NDArray simulated = *table({{0.0, 0.5, 0.72}, {-0.041, -0.035, 0.002}}).as_array();
  // Puts the simulated table straight into the record's fields, so no device or simulation is
  // needed.
  m->fields().set("simulated_data", std::make_shared<core::NDArray>(simulated));

  // Without simulated data, "sim" fails and leaves no file.
  auto plain = quarnel::Light_IV_measurement::create(light_args());
  EXPECT_THROW(plain->write_file(tmp.file("none.json"), "sim"), core::ValueError);
  // The check has to come before the file is opened, otherwise a failed write would leave an empty
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("none.json")));

  m->write_file(tmp.file("both.json"), "both");
  quarnel::IVMeasurementArgs a;
  a.json_filepath = tmp.file("both.json");
  auto back = quarnel::Light_IV_measurement::create(a);
  // Comparing the written text checks the order of the conditions together with their values.
  EXPECT_EQ(core::json::write(Value(back->measurement_condition())), core::json::write(Value(m->measurement_condition())));
  EXPECT_EQ(back->tag().as_str(), "do_not_fit");
  EXPECT_EQ(back->fit_weight()->at(Value("Pmax")).as_int(), 3);
  EXPECT_EQ(back->measurement_data().f64(), m->measurement_data().f64());
  EXPECT_EQ(back->simulated_data().f64(), simulated.f64());
  EXPECT_EQ(number(*back->key_parameters(), "Voc"), number(*m->key_parameters(), "Voc"));
  // The simulated table is read back, but its key parameters are not derived from it, so a loaded
  // record starts without simulated values for the residuals.
  EXPECT_EQ(back->simulated_key_parameters()->size(), 0u);

  // "sim" writes only the simulated block, another word neither block.
  m->write_file(tmp.file("sim.json"), "sim");
  const Value sim_doc = core::json::read_file(tmp.file("sim.json"));
  EXPECT_FALSE(sim_doc.as_dict()->contains(Value("experimental_data")));
  EXPECT_TRUE(sim_doc.as_dict()->contains(Value("simulated_data")));
  m->write_file(tmp.file("neither.json"), "none");
  const Value neither = core::json::read_file(tmp.file("neither.json"));
  // An unknown word is not refused. The document is written with its four general entries and
  // without either data block.
  EXPECT_EQ(neither.as_dict()->size(), 4u);
  // A file with only simulated rows cannot be made into a record.
  a.json_filepath = tmp.file("sim.json");
  // Simulated rows do not replace measured ones: reading stops at the missing experimental_data
  // key.
  EXPECT_THROW(quarnel::Light_IV_measurement::create(a), core::KeyError);
}

TEST_F(MeasurementTest, MalformedFilesFailCleanly) {
  TempFolder tmp;
  // A well-formed data block shared by several cases, so that each of them fails for the reason in
  // its name and not for its rows.
  const std::string rows2 =
      R"("experimental_data": [{"row_name": "V", "data": [0.0, 0.1]}, {"row_name": "I", "data": [-0.1, 0.1]}])";
  struct Case {
    const char* name;
    const char* type;  // which class reads it
    std::string text;
  };
  // The cases go from broken syntax through wrong types and shapes to values that cannot be
  // analysed. The last one holds the byte 0xff, which cannot occur in UTF-8 text.
  const std::vector<Case> cases{
      {"not json", "light", "{\"measurement_condition\": "},
      {"not an object", "light", "[1, 2]"},
      {"no conditions", "light", "{" + rows2 + "}"},
      {"no data", "light", R"({"measurement_condition": {}})"},
      {"conditions not an object", "light", "{\"measurement_condition\": [], " + rows2 + "}"},
      {"data not a list", "light", R"({"measurement_condition": {}, "experimental_data": 5})"},
      {"row without data", "light", R"({"measurement_condition": {}, "experimental_data": [{"row_name": "V"}]})"},
      {"unequal rows", "light",
       R"({"measurement_condition": {}, "experimental_data": [{"data": [0.0, 0.1]}, {"data": [0.1]}]})"},
      {"text in data", "light", R"({"measurement_condition": {}, "experimental_data": [{"data": ["a"]}, {"data": [1]}]})"},
      {"three rows", "light",
       R"({"measurement_condition": {}, "experimental_data": [{"data": [0]}, {"data": [1]}, {"data": [2]}]})"},
      {"no points", "light", R"({"measurement_condition": {}, "experimental_data": [{"data": []}, {"data": []}]})"},
      {"no rows", "light", R"({"measurement_condition": {}, "experimental_data": []})"},
      {"NaN voltage", "light",
       R"({"measurement_condition": {}, "experimental_data": [{"data": [NaN, 0.5]}, {"data": [-0.1, 0.1]}]})"},
      {"tag a number", "light", "{\"measurement_condition\": {}, \"tag\": 3, " + rows2 + "}"},
      {"weight a text", "light", "{\"measurement_condition\": {}, \"fit_weight\": {\"Voc\": \"x\"}, " + rows2 + "}"},
      {"dark without base point", "dark", "{\"measurement_condition\": {}, " + rows2 + "}"},
      {"dark too short", "dark",
       R"({"measurement_condition": {"base_point": 0.0}, "experimental_data": [{"data": [0.0, 0.005]}, {"data": [0.0, 0.1]}]})"},
      {"suns-voc without rows", "suns_voc", R"({"measurement_condition": {}, "experimental_data": []})"},
      {"invalid UTF-8", "light", "{\"measurement_condition\": {\"x\": \"\xff\"}, " + rows2 + "}"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index gives each case its own file, so no case can read what another one left.
    const std::string path = tmp.file("case" + std::to_string(i) + ".json");
    tmp.write("case" + std::to_string(i) + ".json", c.text);
    try {
      if (std::string(c.type) == "suns_voc") {
        quarnel::SunsVocMeasurementArgs a;
        a.json_filepath = path;
        quarnel::Suns_Voc_measurement::create(a);
      } else {
        quarnel::IVMeasurementArgs a;
        a.json_filepath = path;
        if (std::string(c.type) == "dark")
          quarnel::Dark_IV_measurement::create(a);
        else
          quarnel::Light_IV_measurement::create(a);
      }
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const core::Error& e) {
      // Failing cleanly means two things here: an error of the project's own base class, since
      // another exception type would escape this handler, and a message that is not empty.
      EXPECT_STRNE(e.what(), "") << c.name;
    }
  }
  quarnel::IVMeasurementArgs missing;
  missing.json_filepath = tmp.file("missing.json");
  try {
    quarnel::Light_IV_measurement::create(missing);
    ADD_FAILURE() << "no failure for a missing file";
  } catch (const core::FileError& e) {
    // The text follows the form Python uses for a missing file, including the quoted path.
    EXPECT_EQ(e.what(), "[Errno 2] No such file or directory: '" + tmp.file("missing.json") + "'");
  }
}

TEST_F(MeasurementTest, AnIVFileMustGiveItsIllumination) {
  TempFolder tmp;
  const std::string rows =
      R"("experimental_data": [{"data": [0.0, 0.3, 0.6, 0.7]}, {"data": [-0.04, -0.039, -0.03, 0.005]}])";
  // At least one of Suns, IL and JL must hold a value. A null counts the same as a missing key, so
  // the first two cases are refused and a light current alone is enough for the next two.
  const struct {
    const char* name;
    const char* conditions;
    bool loads;
  } cases[] = {
      {"Suns null, no light current", R"({"Suns": null, "IL": null, "JL": null, "temperature": 25})", false},
      {"no illumination at all", R"({"temperature": 25})", false},
      {"Suns null with IL", R"({"Suns": null, "IL": 0.04, "JL": null, "temperature": 25})", true},
      {"only JL", R"({"JL": 0.04, "temperature": 25})", true},
      {"Suns", R"({"Suns": 1.0, "temperature": 25})", true},
  };
  auto cell = quarnel::make_solar_cell({});
  for (const auto& c : cases) {
    const std::string path = tmp.file(std::string(c.name) + ".json");
    tmp.write(std::string(c.name) + ".json",
              std::string("{\"measurement_condition\": ") + c.conditions + ", " + rows + "}");
    quarnel::IVMeasurementArgs a;
    a.json_filepath = path;
    try {
      auto m = quarnel::Light_IV_measurement::create(a);
      EXPECT_TRUE(c.loads) << c.name << ": loaded";
      // Loading is not the whole check: the conditions must also suffice to run the device. A
      // ValueError from here reaches the same handler and fails a case that was expected to load.
      m->simulate(cell);
      EXPECT_TRUE(m->has_simulated_data()) << c.name;
    } catch (const core::ValueError& e) {
      EXPECT_FALSE(c.loads) << c.name << ": " << e.what();
      const std::string message = e.what();
      // The message has to name both the file and the missing key, so that a user with many files
      // can find the entry to correct.
      EXPECT_NE(message.find(path), std::string::npos) << message;
      EXPECT_NE(message.find("\"Suns\""), std::string::npos) << message;
    }
  }
}

// ------------------------------------------------------------------ artifacts and the object model

TEST_F(MeasurementTest, RecordsTravelWithTheirDeviceThroughCloneAndFile) {
  TempFolder tmp;
  auto cell = quarnel::make_solar_cell();
  quarnel::IVMeasurementArgs a;
  a.json_filepath = kDataDir + "/suns_voc.json";
  quarnel::SunsVocMeasurementArgs sv;
  sv.json_filepath = kDataDir + "/suns_voc.json";
  a.json_filepath = kDataDir + "/light_iv.json";
  quarnel::MeasurementList records{quarnel::Light_IV_measurement::create(a), quarnel::Suns_Voc_measurement::create(sv)};
  // Attaches the records to the cell and sets their parent device, which is what the following
  // comparison reads.
  quarnel::assign_measurements(*cell, records);
  EXPECT_EQ(records[0]->parent_device(), cell);

  auto copy = std::dynamic_pointer_cast<quarnel::Cell>(cell->clone());
  ASSERT_TRUE(copy);
  const quarnel::MeasurementList copied = quarnel::device_measurements(*copy);
  ASSERT_EQ(copied.size(), 2u);
  // Cloning must copy the records as well. If the copy shared them, their single parent link could
  // not point to both cells.
  EXPECT_NE(copied[0], records[0]);
  EXPECT_EQ(copied[0]->parent_device(), copy);
  EXPECT_EQ(copied[1]->data_rows(), records[1]->data_rows());

  cell->dump(tmp.file("cell.json"));
  const std::string text = read_file(tmp.file("cell.json"));
  EXPECT_NE(text.find("\"__module__\": \"Quarnel.measurement\""), std::string::npos);
  // The link back to the device is left out of the file, as it would lead from the device to its
  // records and back again. Loading sets it anew, which the parent check below confirms.
  EXPECT_EQ(text.find("parent_device"), std::string::npos);
  // The file extension selects the format, and both formats must give the same object back.
  for (const char* file : {"cell.json", "cell.bson"}) {
    SCOPED_TRACE(file);
    cell->dump(tmp.file(file));
    auto loaded = quarnel::Artifact::load(tmp.file(file)).object_as<quarnel::Cell>();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->equals(*cell));
    const quarnel::MeasurementList back = quarnel::device_measurements(*loaded);
    ASSERT_EQ(back.size(), 2u);
    // Compares addresses: the loaded record must refer to the one class object of its type, so it
    // came back as a light I-V record and not as its base class.
    EXPECT_EQ(&back[0]->class_info(), &quarnel::Light_IV_measurement::static_class());
    EXPECT_EQ(back[0]->parent_device(), loaded);
    EXPECT_TRUE(back[0]->equals(*records[0]));
    EXPECT_EQ(back[0]->measurement_data().f64(), records[0]->measurement_data().f64());
    EXPECT_EQ(back[1]->key_parameters()->at(Value("Voc")).as_array()->f64(),
              records[1]->key_parameters()->at(Value("Voc")).as_array()->f64());
    // Nothing has been simulated, so both sides give the measured values over their unit errors.
    // Exact equality shows that the stored numbers lost no digits in either format.
    EXPECT_EQ(back[1]->get_error_vector(), records[1]->get_error_vector());
  }
}

TEST_F(MeasurementTest, ObjectModelConstructsAndCallsRecords) {
  const auto& fns = quarnel::measurement_functions();
  // Builds the record by name with keyword arguments, the route open to callers that do not know
  // the C++ type.
  core::CallArgs call;
  call.keywords.set("Suns", 1.0);
  call.keywords.set("IV_curve", light_curve());
  const Value record = (*fns.find("Light_IV_measurement"))->call(call);
  auto m = record.object_as<quarnel::Light_IV_measurement>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_attr("keys").as_list()->items.size(), 3u);
  EXPECT_EQ(m->get_attr("data_rows").as_list()->items[0].as_str(), "Voltage(V)");
  const Value errors = m->call_method("get_error_vector", {});
  EXPECT_EQ(errors.as_list()->items.size(), 3u);
  EXPECT_THROW(m->call_method("plot", {}), core::ImportError);
  // The method looks for a device in its arguments and then in the record's parent. This record
  // has neither, so the call is refused.
  EXPECT_THROW(m->call_method("simulate", {}), core::ValueError);  // no device anywhere
  // A record prints as its key parameters, without its class name or conditions.
  EXPECT_EQ(core::repr(record), core::repr(Value(m->key_parameters())));
}

}  // namespace
