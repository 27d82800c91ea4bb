// Small helpers shared by the device module's source files.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "Quarnel/device.hpp"
#include "core/value.hpp"

namespace quarnel::device_detail {

// The tag that keeps an element out of the per-cell setters.
bool is_defect(const CircuitComponent& c);
// a / b; ZeroDivisionError when b is 0.
double divide(double a, double b);
// 1 / cond, infinite for a conductance of 0.
double resistance_of(double cond);
// A cell area: a positive finite number (ValueError otherwise).
double checked_area(const core::Value& area);
// None, or the outline as an N x 2 array of doubles (ValueError / TypeError otherwise).
core::Value outline_value(const core::Value& shape);
std::vector<std::array<double, 2>> outline_points(const core::Value& shape);
// One number per sub-cell from a number or a list of exactly n numbers.
std::vector<core::Value> per_subcell(const core::Value& v, std::size_t n, const char* what);
// A MultiJunctionCell from its sub-cells and constructor options (TypeError for
// options it does not take).
std::shared_ptr<MultiJunctionCell> make_multi_junction_cell(std::vector<ComponentPtr> subcells,
                                                            const Options& options);

}  // namespace quarnel::device_detail
