// The comparison function on a solved cell: parameter values reach the device,
// every record is simulated, baselines are stored only without displacement,
// and the residual vectors leave out "do_not_fit" records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Quarnel/data_fitting.hpp"
#include "Quarnel/measurement.hpp"
#include "fitting_fixture.hpp"

namespace {

using core::Value;
using quarnel::Fit_Parameter;
using quarnel::Fit_Parameters;

// One log parameter, the J01 of the cell it is bound to.
class J01Parameters : public Fit_Parameters {
 public:
  static std::shared_ptr<J01Parameters> make(double J01) {
    auto p = std::shared_ptr<J01Parameters>(new J01Parameters());
    p->init_fields({Fit_Parameter::create("logJ01", std::log10(J01), std::nullopt, std::nullopt,
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::infinity(), true)});
    return p;
  }
  void apply_to_ref(const core::DictPtr& aux) override {
    last_aux = aux;
    auto cell = std::dynamic_pointer_cast<quarnel::Cell>(ref_sample());
    if (!cell) throw core::ValueError("logJ01 has no cell to write into");
    cell->set_J01(get_parameters()->at(Value("logJ01")).as_double());
  }
  core::DictPtr last_aux;
};

class ComparisonTest : public fitting_test::FittingTest {
 protected:
  // A model cell holding one fitted light I-V record (measured on a cell with
  // J01 = 2e-14) and one record tagged "do_not_fit".
  void SetUp() override {
    FittingTest::SetUp();
    model = fitting_test::standard_cell();
    fit_record = light_record(2e-14, Value());
    spare_record = light_record(3e-14, Value("do_not_fit"));
    quarnel::assign_measurements(*model, quarnel::MeasurementList{fit_record, spare_record});
  }

  static quarnel::MeasurementPtr light_record(double J01, const Value& tag) {
    auto truth = fitting_test::standard_cell();
    truth->set_J01(J01);
    truth->build_IV();
    quarnel::IVMeasurementArgs a;
    a.Suns = 1.0;
    a.IV_curve = std::make_shared<core::NDArray>(*truth->IV_table());
    auto m = quarnel::Light_IV_measurement::create(a);
    m->set_tag(tag);
    return m;
  }

  quarnel::CellPtr model;
  quarnel::MeasurementPtr fit_record, spare_record;
};

TEST_F(ComparisonTest, BaselineEvaluationWritesValuesAndStoresBaselines) {
  auto params = J01Parameters::make(2e-14);
  params->initialize_from_sample(model);
  auto aux = core::make_dict();
  const Value samples(model);
  const quarnel::Comparison_Output out = quarnel::compare_experiments_to_simulations(params, samples, aux);

  EXPECT_EQ(params->last_aux, aux);
  EXPECT_DOUBLE_EQ(model->J01(), 2e-14);
  ASSERT_TRUE(out.error_vector && out.baseline_vector && out.measurement_samples);
  EXPECT_FALSE(out.differential_vector);
  EXPECT_TRUE(out.measurement_samples->same_as(samples));
  // Only the fitted record: Voc, Isc, Pmax. The model now equals the cell the
  // record was measured on, so nothing is left to explain.
  ASSERT_EQ(out.error_vector->size(), 3u);
  for (double e : *out.error_vector) EXPECT_NEAR(e, 0.0, 1e-6);
  // The baseline against zero in units of |x| / 1000.
  EXPECT_THAT(*out.baseline_vector, ::testing::ElementsAre(::testing::DoubleNear(1000, 1e-6),
                                                           ::testing::DoubleNear(1000, 1e-6),
                                                           ::testing::DoubleNear(1000, 1e-6)));
  // Every record, the excluded one too, was simulated and keeps its baseline.
  for (const auto& r : {fit_record, spare_record}) {
    ASSERT_TRUE(r->has_simulated_data());
    EXPECT_EQ(r->simulated_key_parameters_baseline()->size(), 3u);
  }
}

TEST_F(ComparisonTest, DisplacedEvaluationGivesOnlyTheDifferential) {
  auto params = J01Parameters::make(1e-14);
  params->initialize_from_sample(model);
  quarnel::compare_experiments_to_simulations(params, Value(model));
  const double baseline_Voc = fit_record->simulated_key_parameters_baseline()->at(Value("Voc")).as_double();

  params->set_differential(0);
  const quarnel::Comparison_Output out = quarnel::compare_experiments_to_simulations(params, Value(model));
  EXPECT_DOUBLE_EQ(model->J01(), 2e-14);  // displaced by a doubling
  EXPECT_FALSE(out.error_vector || out.baseline_vector || out.measurement_samples);
  ASSERT_TRUE(out.differential_vector);
  ASSERT_EQ(out.differential_vector->size(), 3u);
  // More saturation current: a lower Voc and Pmax, the same short-circuit current.
  const auto& dv = *out.differential_vector;
  EXPECT_LT(dv[0], -1.0);
  EXPECT_NEAR(dv[1], 0.0, 1e-3);
  EXPECT_LT(dv[2], 0.0);
  // The baseline is that of the undisplaced evaluation.
  EXPECT_EQ(fit_record->simulated_key_parameters_baseline()->at(Value("Voc")).as_double(), baseline_Voc);
  const double Voc_now = fit_record->simulated_key_parameters()->at(Value("Voc")).as_double();
  const double unit = fit_record->unit_errors()->at(Value("Voc")).as_double();
  EXPECT_NEAR(dv[0], (Voc_now - baseline_Voc) / unit, 1e-9);
}

TEST_F(ComparisonTest, WithoutParametersOverSeveralDevices) {
  auto second = fitting_test::standard_cell();
  quarnel::assign_measurements(*second, quarnel::MeasurementList{light_record(1e-14, Value())});
  const double J01_before = model->J01();
  // Through the object model, with no fit parameters: the map form.
  core::CallArgs args;
  args.positional = {Value(), Value(core::make_list({Value(model), Value(second)}))};
  const Value out = (*quarnel::data_fitting_functions().find("compare_experiments_to_simulations"))->call(args);
  const core::Dict& d = *out.as_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.entries) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"error_vector", "baseline_vector", "measurement_samples"}));
  EXPECT_EQ(d.at(Value("error_vector")).as_list()->items.size(), 6u);
  // The second device's record matches its own model exactly.
  EXPECT_NEAR(d.at(Value("error_vector")).as_list()->items[3].as_double(), 0.0, 1e-6);
  EXPECT_EQ(model->J01(), J01_before);
  // The map form reads back.
  const auto back = quarnel::Comparison_Output::from_value(out);
  ASSERT_TRUE(back.error_vector && back.baseline_vector && back.measurement_samples);
  EXPECT_EQ(back.error_vector->size(), 6u);
  EXPECT_TRUE(back.measurement_samples->same_as(args.positional[1]));
  EXPECT_FALSE(back.differential_vector || back.fit_parameters);
}

TEST_F(ComparisonTest, FailuresReachTheCaller) {
  EXPECT_THROW(quarnel::compare_experiments_to_simulations(nullptr, Value(3.0)), core::TypeError);
  // A failure of apply_to_ref passes unchanged, before anything is simulated.
  auto params = J01Parameters::make(1e-14);
  try {
    quarnel::compare_experiments_to_simulations(params, Value(model));
    ADD_FAILURE() << "no error";
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "logJ01 has no cell to write into");
  }
  EXPECT_FALSE(fit_record->has_simulated_data());
}

}  // namespace
