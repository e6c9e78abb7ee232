// A `Network` that records what the models hand it and answers with outputs a test computes from
// each call's inputs, for the models' chunking, weighting and progress without a runtime.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime.hpp"

namespace ml_test {

using orvalune_ml::runtime::NetworkInput;
using orvalune_ml::runtime::Outputs;

struct RecordedInput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> data;  // kept only when the network keeps data
};

class FakeNetwork final : public orvalune_ml::runtime::Network {
public:
  // `answer` gets the inputs and the call's number from 0; an error text fails the call.
  using Answer = std::function<std::expected<Outputs, std::string>(std::span<const NetworkInput>, std::size_t)>;
  explicit FakeNetwork(Answer answer, bool keep_data = true) : answer_(std::move(answer)), keep_data_(keep_data) {}

  std::expected<Outputs, std::string> run(std::span<const NetworkInput> inputs) override {
    auto& call = calls.emplace_back();
    for (const auto& input : inputs)
      call.push_back({input.name, input.shape,
                      keep_data_ ? std::vector<float>(input.data.begin(), input.data.end()) : std::vector<float>()});
    return answer_(inputs, calls.size() - 1);
  }

  std::vector<std::vector<RecordedInput>> calls;

private:
  Answer answer_;
  bool keep_data_;
};

}  // namespace ml_test
