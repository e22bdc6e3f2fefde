#include "platform/tensor/testing/reference_weights.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/tensor/testing/reference_fixture.h"

namespace kivo::fixtures {

tensor::VarBuilder ReferenceWeights::weights(const std::string& prefix, tensor::DType dtype) const {
  return tensor::VarBuilder(source, dtype).pp(prefix);
}

tensor::Tensor ReferenceWeights::tensor(const std::string& name) const {
  auto t = file->load(name);
  if (!t) throw std::runtime_error(t.error());
  return t->clone();
}

tensor::Tensor ReferenceWeights::input(const std::string& name) const {
  auto t = source->load(name, tensor::DType::F32);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? *t : tensor::Tensor();
}

std::string ReferenceWeights::metadata(const std::string& key) const {
  return file ? file->metadata().at(key) : std::string();
}

ReferenceWeights open_reference_weights(const std::string& script) {
  auto path = reference_file(script);
  if (!path) throw std::runtime_error(path.error());
  auto file = tensor::SafetensorsFile::open(*path);
  if (!file) throw std::runtime_error(file.error());
  auto source = tensor::WeightSource::open(*path);
  if (!source) throw std::runtime_error(source.error());
  ReferenceWeights r;
  r.file = *file;
  r.source = *source;
  r.path = *path;
  return r;
}

const ReferenceWeights& shared_reference_weights(const std::string& script) {
  static std::mutex mutex;
  static auto* opened = new std::map<std::string, ReferenceWeights>;
  std::lock_guard lock(mutex);
  if (auto found = opened->find(script); found != opened->end()) return found->second;
  ReferenceWeights& weights = (*opened)[script];
  try {
    weights = open_reference_weights(script);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  return weights;
}

double max_difference(const tensor::Tensor& a, const tensor::Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

}  // namespace kivo::fixtures
