// A reference fixture opened for reading: the safetensors file a tools/
// script wrote, its tensors through a weight source, its metadata texts, and
// the largest difference a test compares outputs by.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/tensor/safetensors.h"
#include "platform/tensor/tensor.h"
#include "platform/tensor/var_builder.h"
#include "platform/tensor/weight_source.h"

namespace kivo::fixtures {

struct ReferenceWeights {
  std::shared_ptr<const tensor::SafetensorsFile> file;
  std::shared_ptr<const tensor::WeightSource> source;
  std::filesystem::path path;

  // The tensors under "<prefix>." in `dtype`.
  tensor::VarBuilder weights(const std::string& prefix, tensor::DType dtype) const;
  // One tensor as stored, copied out of the mapping; throws when it is missing.
  tensor::Tensor tensor(const std::string& name) const;
  // One tensor in float32; a missing one fails the running test and gives an
  // undefined tensor.
  tensor::Tensor input(const std::string& name) const;
  // A metadata text; empty when the fixture could not be opened.
  std::string metadata(const std::string& key) const;
};

// The fixture `script` makes (see reference_file); throws std::runtime_error
// when it cannot be made or read.
ReferenceWeights open_reference_weights(const std::string& script);

// The fixture of `script`, opened once per process. A failure is reported
// to the test running at the first call and leaves every pointer null.
const ReferenceWeights& shared_reference_weights(const std::string& script);

// The largest absolute difference of two tensors, in double precision.
double max_difference(const tensor::Tensor& a, const tensor::Tensor& b);

}  // namespace kivo::fixtures
