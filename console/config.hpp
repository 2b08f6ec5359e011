/*
 * Defines option and status enumerations with explicit numeric values.
 */
#pragma once

namespace calib {

enum class ConfigOutput { File = 0, Direct = 1 };
enum class ConfigComputation { Local = 0, Cluster = 1 };
// The table reader returns only NoError or ParseError.
enum class ErrorCode { NoError = 0, PathError = 1, ParseError = 2, OptimizationError = 3, ComputationError = 4 };

}  // namespace calib
